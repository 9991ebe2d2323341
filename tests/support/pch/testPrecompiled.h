// The headers every test program's sources are compiled with, precompiled
// once per build tree: GoogleTest and the standard headers the tests use
// most. Only headers that add declarations belong here (no project header,
// nothing that depends on a macro a source defines first), so a source
// sees what it would see without it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
