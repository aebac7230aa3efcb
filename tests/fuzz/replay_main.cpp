// Runs a fuzz target's entry point on saved inputs without libFuzzer, so that
// every build replays each target's corpus as a regression test.
//
//   <target>_fuzz_replay PATH...
//
// Each PATH is a file or a directory whose regular files are all inputs,
// taken in name order. Every input must return normally (a sanitizer report
// or a failed check aborts the process), and the process must hold the same
// descriptors after it as before (what a target's LLVMFuzzerInitialize sets
// up comes before). Fails when no input is found, so a
// misplaced corpus cannot pass unnoticed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined by the targets that set up the process once (as libFuzzer calls
// it, before the first input).
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The inputs named by `path`, or false when it names neither a file nor a
// readable directory.
bool collect(const std::string& path, std::vector<std::string>* inputs) {
    if (isRegularFile(path)) {
        inputs->push_back(path);
        return true;
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string file = path + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && isRegularFile(file)) found.push_back(file);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    inputs->insert(inputs->end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], &inputs)) {
            std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const std::string& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof()) {
            std::fprintf(stderr, "%s: cannot read\n", path.c_str());
            return 1;
        }
        file.close();
        std::printf("replay %s (%zu bytes)\n", path.c_str(), bytes.size());
        std::fflush(stdout);
        const auto before = fuzz::openDescriptors();
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        const std::string difference = fuzz::describeDifference(before, fuzz::openDescriptors());
        if (!difference.empty()) {
            std::fprintf(stderr, "%s: descriptors differ after the input:\n%s", path.c_str(),
                         difference.c_str());
            return 1;
        }
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
