// Test signals and the measures taken on a converter's output. Every signal is stereo
// with the same content in both channels; measures look at the left channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr double kSineLevel = 0.8912509381337456;  // -1 dBFS

// Sum of sines of the given frequencies and one amplitude each, Schroeder phases (low
// crest factor).
std::vector<float> Tones(uint32_t rate, double seconds, const std::vector<double> &freqs,
                         double amplitude);
// White noise at -6 dBFS from a fixed seed: the load for the speed runs.
std::vector<float> Noise(uint32_t rate, double seconds);

// Signal-to-noise ratio in dB of a sine of `freq`: amplitude, phase and offset fitted
// by least squares over the output less `skip` seconds at each end; everything else
// counts as noise.
double SineSnrDb(const std::vector<float> &out, uint32_t rate, double freq, double skip);

// Amplitudes of the components at `freqs` over one second from the middle of the output,
// through a 4-term Blackman-Harris window (sidelobes below -92 dB, so tones 25 Hz or
// more apart do not disturb each other).
std::vector<double> ToneAmplitudes(const std::vector<float> &out, uint32_t rate,
                                   const std::vector<double> &freqs);

// Where `freq` lands in a signal sampled at `rate` (folded into 0 .. rate / 2).
double Fold(double freq, uint32_t rate);

// The median of a set of figures (NAN for none).
double Median(std::vector<double> v);
