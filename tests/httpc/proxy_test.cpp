#include <gtest/gtest.h>

#include "httpc/proxy.h"
