#include "vakrictl/version.h"
