#include <gtest/gtest.h>
#include "config/config.h"
