#pragma once
// One form for wall-clock stamps and one millisecond count for the whole program.

#include <chrono>
#include <string>

// The current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string current_timestamp();

// `time` as YYYY-MM-DDTHH:MM:SS.mmmZ; a time before the epoch reads as the epoch,
// and a time from the year 10000 on keeps its milliseconds on the epoch's date.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Wide enough for any millisecond count; callers narrow it to their field.
__extension__ typedef unsigned __int128 MillisSinceEpoch;

// Milliseconds from the Unix epoch to `time`, truncated; 0 before the epoch.
MillisSinceEpoch system_time_millis(std::chrono::system_clock::time_point time);
