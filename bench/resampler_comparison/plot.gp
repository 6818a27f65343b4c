# The comparison's chart with gnuplot, where matplotlib is missing:
#   gnuplot -e "csv='docs/resampler-comparison.csv'; png='docs/resampler-comparison.png'" plot.gp
# Columns: 2 library, 5 pull_frames, 6 speed_fps, 9 snr_db, 11 worst_spur_db. Pendrel is
# drawn once per pull size (64 frames, as pendrel-mix pulls, and 4096), since the pull
# size moves its SNR.
set datafile separator ','
set terminal pngcairo size 1800,1000 font ',9'
set output png
set logscale y
set grid
set key top right
set ylabel 'million output frames per second'
conversions = '44100->48000 48000->44100 44100->96000'
peers = 'libsamplerate libsoxr speexdsp zita-resampler'
pendrel(c, pull) = strcol(1) eq c && strcol(2) eq 'Pendrel' && strcol(5) eq pull
peer(c, l) = strcol(1) eq c && strcol(2) eq l
set multiplot layout 2,3 title 'Speed against quality: stereo float, one thread (up and right is better)'
set xlabel 'SNR of a 1 kHz sine at -1 dBFS (dB)'
do for [c in conversions] {
  set title c
  plot csv using (pendrel(c, '64') ? $9 : 1/0):($6/1e6) with linespoints pt 7 lc rgb 'red' \
         title 'Pendrel, 64-frame pulls', \
       csv using (pendrel(c, '4096') ? $9 : 1/0):($6/1e6) with linespoints pt 6 dt 2 lc rgb 'brown' \
         title 'Pendrel, 4096-frame pulls', \
       for [l in peers] csv using (peer(c, l) ? $9 : 1/0):($6/1e6) with points pointsize 1.5 title l
}
set xlabel 'alias and image rejection (dB)'
do for [c in conversions] {
  set title c
  plot csv using (pendrel(c, '64') ? -$11 : 1/0):($6/1e6) with linespoints pt 7 lc rgb 'red' \
         title 'Pendrel, 64-frame pulls', \
       csv using (pendrel(c, '4096') ? -$11 : 1/0):($6/1e6) with linespoints pt 6 dt 2 lc rgb 'brown' \
         title 'Pendrel, 4096-frame pulls', \
       for [l in peers] csv using (peer(c, l) ? -$11 : 1/0):($6/1e6) with points pointsize 1.5 title l
}
unset multiplot
