# The comparison's chart with gnuplot, where matplotlib is missing:
#   gnuplot -e "csv='docs/resampler-comparison.csv'; png='docs/resampler-comparison.png'" plot.gp
# Columns: 2 library, 6 precise, 7 speed_fps, 10 snr_db, 12 worst_spur_db. Pendrel is
# drawn with the precise-rate mode on (as pendrel-mix runs it) and off, since the mode
# moves its SNR at large pulls.
set datafile separator ','
set terminal pngcairo size 1800,1000 font ',9'
set output png
set logscale y
set grid
set key top right
set ylabel 'million output frames per second'
conversions = '44100->48000 48000->44100 44100->96000'
peers = 'libsamplerate libsoxr speexdsp zita-resampler'
pendrel(c, precise) = strcol(1) eq c && strcol(2) eq 'Pendrel' && strcol(6) eq precise
peer(c, l) = strcol(1) eq c && strcol(2) eq l
set multiplot layout 2,3 title 'Speed against quality: stereo float, one thread (up and right is better)'
set xlabel 'SNR of a 1 kHz sine at -1 dBFS (dB)'
do for [c in conversions] {
  set title c
  plot csv using (pendrel(c, '1') ? $10 : 1/0):($7/1e6) with linespoints pt 7 lc rgb 'red' \
         title 'Pendrel, 4096-frame pulls', \
       csv using (pendrel(c, '0') ? $10 : 1/0):($7/1e6) with linespoints pt 6 dt 2 lc rgb 'brown' \
         title 'Pendrel, precise rate off', \
       for [l in peers] csv using (peer(c, l) ? $10 : 1/0):($7/1e6) with points pointsize 1.5 title l
}
set xlabel 'alias and image rejection (dB)'
do for [c in conversions] {
  set title c
  plot csv using (pendrel(c, '1') ? -$12 : 1/0):($7/1e6) with linespoints pt 7 lc rgb 'red' \
         title 'Pendrel, 4096-frame pulls', \
       csv using (pendrel(c, '0') ? -$12 : 1/0):($7/1e6) with linespoints pt 6 dt 2 lc rgb 'brown' \
         title 'Pendrel, precise rate off', \
       for [l in peers] csv using (peer(c, l) ? -$12 : 1/0):($7/1e6) with points pointsize 1.5 title l
}
unset multiplot
