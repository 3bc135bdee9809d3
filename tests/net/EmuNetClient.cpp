// net_emu_client: the PC's half of the display-unit exchange, one step per
// run, through the socket toolkit, for tests that run it in another network
// namespace than the emulator (ip netns exec).
//
//   net_emu_client send-file HOST PORT FILE   send the file on one connection
//   net_emu_client send-text HOST PORT TEXT   send TEXT, no terminator
//   net_emu_client listen PORT PEER           take one report from PEER (dotted)
//                                             and print it as received
//   net_emu_client crc32 FILE                 the file's CRC-32, 8 hex digits
//
// Exit 0 on success, 1 when the exchange failed, 2 on bad usage.

#include "net/NetToolkit.h"
#include "updater/UpdateFiles.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

bool readWhole(const char* path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int usage()
{
    std::fputs("usage: net_emu_client send-file HOST PORT FILE | send-text HOST PORT TEXT |\n"
               "                      listen PORT PEER | crc32 FILE\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    namespace net = tav::net;
    if (argc < 2)
        return usage();
    const std::string what = argv[1];
    if ((what == "send-file" || what == "send-text") && argc == 5)
    {
        std::string bytes = argv[4];
        if (what == "send-file" && !readWhole(argv[4], bytes))
        {
            std::fprintf(stderr, "net_emu_client: cannot read %s\n", argv[4]);
            return 1;
        }
        if (net::connectAndSend(argv[2], argv[3], bytes.data(),
                                static_cast<std::uint32_t>(bytes.size())) != 0)
        {
            std::fprintf(stderr, "net_emu_client: send to %s:%s failed: %s\n", argv[2], argv[3],
                         std::strerror(net::pendingSocketError()));
            return 1;
        }
        return 0;
    }
    if (what == "listen" && argc == 4)
    {
        in_addr peer{};
        if (::inet_pton(AF_INET, argv[3], &peer) != 1)
            return usage();
        // The updater's listener reads at most 256 bytes of a report.
        char buffer[256];
        const int n = net::listenAndReceive(argv[2], buffer, sizeof buffer, nullptr, peer.s_addr);
        if (n <= 0)
        {
            std::fprintf(stderr, "net_emu_client: no report on port %s\n", argv[2]);
            return 1;
        }
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
        return 0;
    }
    if (what == "crc32" && argc == 3)
    {
        std::string bytes;
        if (!readWhole(argv[2], bytes))
            return 1;
        std::uint32_t table[tav::kCrc32TableSize];
        int ready = 0;
        std::printf("%08x\n", static_cast<unsigned>(
                                  tav::crc32(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size(), table, ready)));
        return 0;
    }
    return usage();
}
