#include <gtest/gtest.h>
TEST(TwsimSocket, Placeholder) {}
