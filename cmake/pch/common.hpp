// Headers that nearly every file of the project includes, parsed once per build (see
// cmake/VelkorPch.cmake). Only the standard library and outside headers whose meaning no
// definition of ours changes belong here.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
