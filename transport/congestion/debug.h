#pragma once

// The controllers' debug lines: "[Name] [HH:MM:SS] message" on standard output, switched on by an
// environment variable read once per controller.

#include <functional>
#include <string>
#include <string_view>

namespace quarl::congestion {

// Where a controller's debug lines go. The default writes "[name] [HH:MM:SS] line\n" to standard
// output with the local wall-clock time; tests hand their own.
using DebugSink = std::function<void(std::string_view line)>;

DebugSink StdoutDebugSink(std::string name);

// Whether the variable reads as true in the usual boolean forms (1, t, T, TRUE, true, True).
bool EnvDebugFlag(const std::string& variable);

// "1.00 bps", "9.45 Mbps": divided by 1000 while above 1000 and a larger unit remains.
std::string FormatBitRate(uint64_t bits_per_second);

}  // namespace quarl::congestion
