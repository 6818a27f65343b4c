# The comparison's chart with gnuplot, where matplotlib is missing:
#   gnuplot -e "csv='docs/resampler-comparison.csv'; png='docs/resampler-comparison.png'" plot.gp
set datafile separator ','
set terminal pngcairo size 1800,520 font ',9'
set output png
set logscale y
set grid
set key top right
set xlabel 'SNR of a 1 kHz sine at -1 dBFS (dB)'
set ylabel 'million output frames per second'
conversions = '44100->48000 48000->44100 44100->96000'
libraries = 'Pendrel libsamplerate libsoxr speexdsp zita-resampler'
set multiplot layout 1,3 title 'Speed against quality: stereo float, one thread'
do for [c in conversions] {
  set title c
  plot for [l in libraries] csv using ((strcol(1) eq c && strcol(2) eq l) ? $7 : 1/0):($5/1e6) \
       with points pointsize 1.5 title l
}
unset multiplot
