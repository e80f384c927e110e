#include "corvane/media/media.h"
#include <gtest/gtest.h>
TEST(X,Y){}
