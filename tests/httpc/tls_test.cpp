#include <gtest/gtest.h>

#include "httpc/client.h"
