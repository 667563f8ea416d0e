#pragma once
// An anonymous pipe for tests, both ends closed with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace test_support {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

}  // namespace test_support
