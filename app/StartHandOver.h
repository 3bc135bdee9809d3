#pragma once

#include <string>

namespace tav::app
{

// What a later start hands the running instance: the name it was started as,
// made absolute (the program takes its update files from that name's folder),
// and its command line. The name leads, so that cutting an overlong hand-over
// to the channel's limit cuts only the command line.
//
// Form: the name, one NUL byte, the command line. A name holds no NUL and a
// command line of the program's arguments holds none either, so a hand-over
// without a NUL is a bare command line of its own and has no name.
struct StartHandOver
{
    std::string startName; // empty: the later start did not say
    std::string commandLine;
};

std::string encodeHandOver(const StartHandOver& handOver);

// Never fails: a name that is not an absolute path is dropped (the command
// line stays), since the running instance may start itself again under it.
StartHandOver decodeHandOver(const std::string& bytes);

// The name a start gives in its hand-over: `argv0` as the folder of the update
// files is found from it, against the working folder `cwd` unless absolute.
// Empty where either is empty or `cwd` is not absolute.
std::string absoluteStartName(const std::string& argv0, const std::string& cwd);

} // namespace tav::app
