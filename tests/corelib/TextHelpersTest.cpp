#include <gtest/gtest.h>

#include "corelib/TextHelpers.h"
