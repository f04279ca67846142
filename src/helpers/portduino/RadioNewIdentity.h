#pragma once
// A fresh node identity, its key pair drawn from the operating system's random source.

#include <Identity.h>

mesh::LocalIdentity radio_new_identity();
