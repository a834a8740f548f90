#!/usr/bin/env bash
# Cross-builds updater.exe, updater-publish.exe, the demo game and every test executable with
# mingw-w64 (static, so each .exe runs alone), and runs the tests under Wine, headless. Exits
# non-zero when anything fails. Test sources the Windows build leaves out
# (tests/windows-excluded.txt) and tests that skip themselves there are listed with their
# reasons at the end.
#
# Environment: KORVALUME_WINDOWS_BUILD (build folder, default build/windows),
# KORVALUME_WINDOWS_BUILD_TYPE (default Release), KORVALUME_WINE_TIMEOUT (seconds per test
# executable and per end-to-end test, default 300), KORVALUME_LINUX_BUILD (the Linux build whose updater releases the
# same tree as updater.exe, default build/release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
build=$(realpath -m "${KORVALUME_WINDOWS_BUILD:-build/windows}")
build_type=${KORVALUME_WINDOWS_BUILD_TYPE:-Release}
per_test_timeout=${KORVALUME_WINE_TIMEOUT:-300}
linux_build=$(realpath -m "${KORVALUME_LINUX_BUILD:-build/release}")

# Quick when everything is there already (test.sh has usually just run it).
bash scripts/install-deps.sh
wine=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then
    wine=$candidate
    break
  fi
done
if [ -z "$wine" ]; then
  echo "test-windows: no Wine loader found (wine64 package)" >&2
  exit 1
fi
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)

# bzip2 and tinyxml2 for mingw-w64, from Debian's sources; cached beside the build.
deps="$build-deps"
bash scripts/windows-deps.sh "$deps"

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="$build_type" -DKORVALUME_BUILD_BENCH=OFF -DKORVALUME_WINDOWS_DEPS="$deps" >/dev/null

# The whole Windows configuration, so a library without tests yet is still compiled. Test
# executables are linked afresh, so one whose sources have all been left out meanwhile is not
# run from an earlier build.
rm -f "$build"/bin/*_tests.exe
cmake --build "$build" -j"$jobs"

# Every test executable the Windows configuration builds; the list grows with the backend.
shopt -s nullglob
executables=("$build"/bin/*_tests.exe)
shopt -u nullglob
if [ ${#executables[@]} -eq 0 ]; then
  echo "test-windows: no test executables were built" >&2
  exit 1
fi

# A private prefix in the build folder, so the user's own Wine setup is never touched;
# no Mono or Gecko download offers, no debug channels, no display needed.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# Wine stores file names on the Linux side in the locale's encoding; without a UTF-8 locale
# (a bare CI environment) names outside ASCII cannot be created at all.
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"

stop_wine() {
  if [ -n "$wineserver" ]; then
    WINEPREFIX="$WINEPREFIX" timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
    WINEPREFIX="$WINEPREFIX" timeout 30 "$wineserver" -w >/dev/null 2>&1 || true
  fi
}
trap stop_wine EXIT

# A Wine server that stays up, with the session's own processes (services, devices) started
# beside it here: the first program of a session starts them, and they would inherit its output
# pipe and keep a test's tee or reader waiting until the server ends.
start_wine() {
  "$wineserver" -p </dev/null >/dev/null 2>&1 || true
  timeout 180 "$wine" wineboot </dev/null >/dev/null 2>&1 || true
}

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: creating the Wine prefix"
  timeout 180 "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$WINEPREFIX" timeout 60 "$wineserver" -w >/dev/null 2>&1 || true
fi

# "test: reason" for every test a GoogleTest log shows as skipped: the reason is the text
# between its RUN line and its SKIPPED line.
skip_reasons() {
  awk '
    { sub(/\r$/, "") }
    /^\[ RUN      \] / { name = $4; reason = ""; next }
    /^\[  SKIPPED \] .* \(/ { print name ": " reason; next }
    /: Skipped$/ || /^$/ { next }
    name != "" { reason = reason (reason == "" ? "" : " ") $0 }' "$1"
}

failed=()
skipped=()
passed_tests=0
logs="$build/test-logs"
mkdir -p "$logs"
# One Wine server for all the test programs: a server that goes down after each program can be
# on its way out just as the next one connects, which then dies at once ("wine client error").
start_wine
for exe in "${executables[@]}"; do
  t=$(basename "$exe" .exe)
  echo "test-windows: running $t under Wine"
  status=0
  timeout --kill-after=10 "$per_test_timeout" "$wine" "$exe" --gtest_color=no </dev/null 2>&1 |
    tee "$logs/$t.log" || status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    [ "$status" -eq 124 ] && echo "test-windows: $t timed out after ${per_test_timeout}s" >&2
    echo "test-windows: $t failed (exit status $status)" >&2
    failed+=("$t")
  fi
  count=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$logs/$t.log" | tail -n 1)
  passed_tests=$((passed_tests + ${count:-0}))
  while IFS= read -r line; do
    skipped+=("$t $line")
  done < <(skip_reasons "$logs/$t.log")
done

# The window under Wine, each test on an X server of its own, looked at and pressed from the
# Linux side: the Linux build holds the X helpers the Linux window tests use. They start from a
# stopped Wine server, so that no desktop process of the runs above, made without a display,
# stays in their way.
stop_wine
echo "test-windows: running wine_window_tests (Linux side, window_probe.exe under Wine)"
status=0
{ cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build "$linux_build" -j"$jobs" --target wine_window_tests >/dev/null &&
  KORVALUME_WINE="$wine" KORVALUME_WINDOWS_BIN="$build/bin" \
    timeout --kill-after=10 "$per_test_timeout" "$linux_build/bin/wine_window_tests" --gtest_color=no; } \
  </dev/null 2>&1 | tee "$logs/wine_window_tests.log" || status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "test-windows: wine_window_tests failed (exit status $status)" >&2
  failed+=("wine_window_tests")
fi
count=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$logs/wine_window_tests.log" | tail -n 1)
passed_tests=$((passed_tests + ${count:-0}))

# The end-to-end tests: the Linux test executable starts updater.exe, updater-publish.exe and
# the demo game through Wine against its own loopback servers. Each test is a run of its own
# with the time limit. A Wine server that stays up keeps the many short starts quick, and is
# not started by a test run, so it holds none of the output pipes a test reads to their end.
echo "test-windows: running e2e_tests (Linux side, the .exe programs under Wine)"
e2e_log="$logs/e2e_tests.log"
: >"$e2e_log"
start_wine
e2e_cases=()
if cmake --build "$linux_build" -j"$jobs" --target e2e_tests >/dev/null; then
  mapfile -t e2e_cases < <("$linux_build/bin/e2e_tests" --gtest_list_tests |
    awk '/^[^ ]/ { suite = $1; next } { print suite $1 }')
fi
if [ ${#e2e_cases[@]} -eq 0 ]; then
  echo "test-windows: e2e_tests was not built or lists no tests" >&2
  failed+=("e2e_tests")
fi
for case in "${e2e_cases[@]}"; do
  status=0
  KORVALUME_WINE="$wine" KORVALUME_WINDOWS_BIN="$build/bin" \
    timeout --kill-after=10 "$per_test_timeout" "$linux_build/bin/e2e_tests" --gtest_color=no \
    --gtest_filter="$case" </dev/null >>"$e2e_log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    [ "$status" -eq 124 ] && echo "test-windows: e2e_tests $case timed out after ${per_test_timeout}s" >&2
    echo "test-windows: e2e_tests $case failed (exit status $status, see $e2e_log)" >&2
    failed+=("e2e_tests:$case")
  fi
done
count=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$e2e_log" | awk '{ n += $1 } END { print n + 0 }')
passed_tests=$((passed_tests + count))
echo "test-windows: e2e_tests: $count of ${#e2e_cases[@]} tests passed"
while IFS= read -r line; do
  skipped+=("e2e_tests $line")
done < <(skip_reasons "$e2e_log")

# One game tree released by the Linux updater and by updater.exe must give the same bytes.
echo "test-windows: releasing one tree with the Linux updater and with updater.exe"
cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$linux_build" -j"$jobs" --target updater >/dev/null
if ! timeout --kill-after=10 "$per_test_timeout" bash tests/e2e/release_on_both_systems.sh \
  "$linux_build/bin/updater" "$wine" "$build/bin/updater.exe" </dev/null 2>&1 | tee "$logs/release_on_both_systems.log"; then
  echo "test-windows: the Linux and the Windows release of the same tree differ, or one failed" \
    "(see $logs/release_on_both_systems.log)" >&2
  failed+=(release_on_both_systems)
fi

echo "test-windows: test sources left out of the Windows build:"
grep '^tests/' tests/windows-excluded.txt | sed 's/^/  /'
if [ ${#skipped[@]} -ne 0 ]; then
  echo "test-windows: tests that skip themselves on Windows:"
  printf '  %s\n' "${skipped[@]}"
fi
if [ ${#failed[@]} -ne 0 ]; then
  echo "test-windows: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "test-windows: all ${#executables[@]} Windows test executables, the window test and the end-to-end" \
  "tests passed ($passed_tests tests)"
