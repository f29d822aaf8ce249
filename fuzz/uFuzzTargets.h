#pragma once
// Every parser of outside input behind one function that hands it a byte string the way the
// programs meet it: a file in the configuration folder, a server's answer, a script's result.
// libFuzzer drives them (main_fuzz.cpp); the test suite replays the committed inputs through them.
#include <string>
#include <string_view>
#include <vector>

namespace vaultrix::fuzz {

struct TFuzzTarget {
    const char* Name;
    // `workDir`: a folder of the caller's, emptied before each input; also the configuration folder.
    void (*Run)(std::string_view input, const std::string& workDir);
};

const std::vector<TFuzzTarget>& FuzzTargets();
// Null when no target has that name.
const TFuzzTarget* FindFuzzTarget(std::string_view name);

} // namespace vaultrix::fuzz
