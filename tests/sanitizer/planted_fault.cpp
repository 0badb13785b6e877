// Built only under AddressSanitizer with UndefinedBehaviorSanitizer: a fault of each
// runtime, one for each argument, which must reach the log folder of the test that starts
// the program (tests/server/sanitizer_logs_test.cpp):
//   signed-overflow  an int overflows (UndefinedBehaviorSanitizer, whose reports GCC's
//                    runtime writes to the error stream unless tests/sanitizer/
//                    ubsan_report_path.cpp points it at the log);
//   leak             a block is left unreachable (LeakSanitizer, at the program's end);
//   late-free        a freed block is read as the program ends (AddressSanitizer).
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[gnu::noinline]] int overflowOnce(int value) {
    volatile int step = 1;
    return value + step;
}

[[gnu::noinline]] void leakOneBlock() {
    char* volatile block = static_cast<char*>(std::malloc(4096));
    block[0] = 1;
    block = nullptr;
}

char* volatile freedBlock = nullptr;

[[gnu::noinline]] void readTheFreedBlockAtExit() {
    std::printf("%d\n", int(freedBlock[8]));
}

}  // namespace

int main(int argc, char** argv) {
    const char* fault = argc > 1 ? argv[1] : "";
    if (std::strcmp(fault, "signed-overflow") == 0) std::printf("%d\n", overflowOnce(0x7fffffff));
    if (std::strcmp(fault, "leak") == 0) leakOneBlock();
    if (std::strcmp(fault, "late-free") == 0) {
        freedBlock = new char[16];
        delete[] freedBlock;
        std::atexit(readTheFreedBlockAtExit);
    }
    return 0;
}
