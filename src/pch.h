#pragma once
// Heavy headers nearly every translation unit includes, compiled once.

// libstdc++ 12's stable sort calls the library's own deprecated
// get_temporary_buffer, which clang reports inside the library's header at
// every use. Only warnings placed in these headers are silenced.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <algorithm>
#include <memory>
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
