// Every committed fuzz input (the seeds and each input that once crashed a parser) goes through
// the same entry point as under the fuzzer, in this build's sanitizers: a parser that crashes,
// hangs or does something undefined on one of them fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "uFuzzTargets.h"

using namespace vaultrix;

namespace {

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> TargetNames() {
    std::vector<std::string> names;
    for (const auto& target : fuzz::FuzzTargets())
        names.push_back(target.Name);
    return names;
}

struct FuzzReplay : ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(FuzzReplay, CommittedInputsGoThroughTheParser) {
    const fuzz::TFuzzTarget* target = fuzz::FindFuzzTarget(GetParam());
    ASSERT_NE(target, nullptr);
    const std::vector<std::string> seeds = FilesIn(test::SourcePath("fuzz/corpus/" + GetParam()));
    EXPECT_FALSE(seeds.empty()) << "a target without seeds starts from nothing";
    std::vector<std::string> inputs = seeds;
    for (const auto& file : FilesIn(test::SourcePath("tests/fuzz-regressions/" + GetParam())))
        inputs.push_back(file);
    test::TScopedConfigDir config;
    for (const auto& file : inputs) {
        SCOPED_TRACE(file);
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(config.Path(), ec))
            std::filesystem::remove_all(entry.path(), ec);
        target->Run(test::ReadAll(file), config.Path());
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(TargetNames()),
                         [](const auto& info) { return info.param; });
