#pragma once

// Lays out the data the registry, file-version, Windows-version and audio
// stand-ins read on Linux: a scratch directory tree and the environment
// variables that point at it. Each test starts from "nothing there" (every
// variable unset) and gets its environment back afterwards.

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tav::testing
{

class WinsysFixture : public ::testing::Test
{
protected:
    static constexpr const char* kVariables[] = {"TAV_REGISTRY_ROOT", "TAV_WINDOWS_VERSION",
                                                 "TAV_WINDOWS_DIR", "TAV_AUDIO_DEVICES"};

    void SetUp() override
    {
        for (const char* name : kVariables)
        {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ASSERT_FALSE(dir_.path().empty());
        root_ = dir_.path();
    }

    void TearDown() override
    {
        for (const auto& [name, value] : saved_)
        {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    static void setEnv(const char* name, const std::string& value)
    {
        ::setenv(name, value.c_str(), 1);
    }

    const std::filesystem::path& root() const { return root_; }

    // Writes `content` to root()/relative, creating the directories above it.
    std::filesystem::path write(const std::string& relative, const std::string& content) const
    {
        const std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path makeDir(const std::string& relative) const
    {
        const std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path);
        return path;
    }

    // Registry layout: `key` is relative to the hive directory, with '/'.
    void registryValue(const char* hive, const std::string& key, const std::string& value,
                       const std::string& text) const
    {
        setEnv("TAV_REGISTRY_ROOT", (root_ / "registry").string());
        write("registry/" + std::string(hive) + "/" + key + "/" + value, text);
    }

    void audioDevices(const std::vector<std::string>& lines) const
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        setEnv("TAV_AUDIO_DEVICES", write("audio-devices", text).string());
    }

private:
    TempDir dir_{"tav-winsys"};
    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace tav::testing
