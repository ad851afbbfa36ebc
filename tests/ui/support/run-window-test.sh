#!/bin/sh
# Runs a window test program on a virtual screen of its own, 1280 x 1024
# unless TROVEX_TEST_SCREEN names another (WIDTHxHEIGHTxDEPTH). Listing the
# program's tests (at build time) opens no window and needs no screen.
for arg in "$@"; do
  case "$arg" in
    --gtest_list_tests) exec "$@" ;;
  esac
done
exec xvfb-run -a -s "-screen 0 ${TROVEX_TEST_SCREEN:-1280x1024x24}" "$@"
