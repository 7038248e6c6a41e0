# Sourced by the scripts that run sanitizer builds (clang 16). Points
# AddressSanitizer's and UndefinedBehaviorSanitizer's reports at llvm-16's
# symbolizer: without it clang's runtime finds none ("invalid path to external
# symbolizer") and a report holds bare addresses instead of functions, files
# and lines. The package llvm-16 (scripts/setup) installs it.
zarvo_symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
if [[ ! -x $zarvo_symbolizer ]]; then
  echo "no $zarvo_symbolizer: install llvm-16 (scripts/setup)" >&2
  exit 1
fi
export ASAN_SYMBOLIZER_PATH=$zarvo_symbolizer
export UBSAN_SYMBOLIZER_PATH=$zarvo_symbolizer
unset zarvo_symbolizer
