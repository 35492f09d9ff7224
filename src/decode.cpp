// Readers for the external term format.
#include "decode.h"
