// Built into every program of the sanitized test build (MIVAK_SANITIZE=ON).
//
// The tests run these programs with environments of their own making, so the settings live in the
// programs rather than in ASAN_OPTIONS: any finding ends the process at once with status 86, a
// status the program itself never uses. Reports of all three sanitizers go to files in
// MIVAK_SANITIZER_REPORTS (clang's UndefinedBehaviorSanitizer shares AddressSanitizer's log
// path), where scripts/test finds them even when a test ignored the status of the process.
// ASAN_OPTIONS and UBSAN_OPTIONS still override single settings, for example log_path=stderr
// when running a program by hand.

#ifndef MIVAK_SANITIZER_REPORTS
#error "MIVAK_SANITIZER_REPORTS must name the folder for sanitizer reports"
#endif

extern "C" const char* __asan_default_options() {
    return "exitcode=86:halt_on_error=1:abort_on_error=0:detect_leaks=1:check_initialization_order=1:"
           "strict_init_order=1:log_exe_name=1:log_path=" MIVAK_SANITIZER_REPORTS "/report";
}

extern "C" const char* __ubsan_default_options() {
    return "exitcode=86:halt_on_error=1:abort_on_error=0:print_stacktrace=1";
}
