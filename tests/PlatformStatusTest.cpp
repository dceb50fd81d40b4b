// Given a failing system call, the platform reports its context and the system's reason.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/Resources.h"
#include "platform/Status.h"

namespace ombrel::platform {

TEST(Status, ErrnoStatusNamesContextAndReason) {
  Status status = ErrnoStatus("open /x", ENOENT);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "open /x: No such file or directory");
  EXPECT_TRUE(Status::Ok().ok());
}

TEST(Resources, UnknownResourceIsAbsent) { EXPECT_FALSE(FindResource("no/such/file").has_value()); }

}  // namespace ombrel::platform
