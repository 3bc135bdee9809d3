#pragma once

// What the device library's query tests share on every system: the product
// tokens they were written for, a device list the audio queries can work
// on, and the paths and prefix of one ORB-5500 as the system names it.

#include "hidport/Queries.h"
#include "product/UsbIds.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tav::testing::queries
{

using hidport::AudioFields;
using hidport::DeviceEntryView;
using hidport::DeviceListRefresh;
using hidport::Guid;

inline bool defaultTokens()
{
    return std::strcmp(tav::usb::kOrb5500ProductToken, "PID_0001") == 0 &&
           std::strcmp(tav::usb::kVex210ProductToken, "PID_0003") == 0;
}

// --- the device list the audio queries work on --------------------------------

struct TestDeviceList
{
    std::vector<std::string> paths;
    std::vector<int> types;
    std::vector<AudioFields> audio;
    int refreshes = 0;

    TestDeviceList(std::vector<std::pair<int, std::string>> entries)
    {
        for (auto& [type, path] : entries)
        {
            types.push_back(type);
            paths.push_back(std::move(path));
        }
        audio.resize(types.size());
    }

    std::vector<DeviceEntryView> view()
    {
        std::vector<DeviceEntryView> v;
        for (std::size_t i = 0; i < types.size(); ++i)
            v.push_back({paths[i].empty() ? nullptr : paths[i].c_str(), types[i], &audio[i]});
        return v;
    }

    DeviceListRefresh refresher()
    {
        return [this]
        {
            ++refreshes;
            return view();
        };
    }
};

inline Guid guidOf(std::uint8_t first)
{
    Guid g;
    g.bytes[0] = first;
    return g;
}

inline const char* const kPrefix = "8&1f2e3d4c&0";
inline const std::string kHidPath =
    std::string("\\\\?\\hid#vid_1209&pid_0001&mi_03#") + kPrefix + "&0000#{4d1e55b2-f16f-11cf}";
inline const std::string kWaveText =
    "\\\\?\\usb#vid_1209&pid_0001&mi_00#7&2a3b4c5d&0&0000#{6994ad04-93ef-11d0-a3cc-"
    "00a0c9223196}\\global";

} // namespace tav::testing::queries
