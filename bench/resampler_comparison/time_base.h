// Pendrel's time base: SINAD against the pull size with the precise-rate mode off and
// on, and what the mode costs in speed.
#pragma once

#include <ostream>

// Writes the time-base table (markdown) into md and its data into csv (with a header
// line); returns false when a conversion failed.
bool MeasureTimeBase(std::ostream &md, std::ostream &csv);
// Writes the speed of the mode on against off, side by side in one run, into md.
void MeasurePreciseCost(std::ostream &md, double seconds, int repeats);
