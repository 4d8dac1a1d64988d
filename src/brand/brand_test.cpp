#include <gtest/gtest.h>
#include "brand/brand.h"
