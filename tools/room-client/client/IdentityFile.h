#pragma once
// The client's key pair in a file of its own: 96 bytes, the public key then the private key (the
// node's identity file layout), readable by its owner only.

#include <Identity.h>
#include <Varnholt.h>

#include <string>

namespace roomclient {

enum class IdentityResult { LOADED, CREATED, FAILED };

// Loads the key pair at path, or makes a new one there when no file exists. A file of another size,
// or whose public key does not belong to its private key, is left alone and FAILED is returned.
IdentityResult loadOrCreateIdentity(const std::string& path, mesh::RNG& rng, mesh::LocalIdentity& out,
                                    std::string& error);

// Makes a new key pair at path, in place of any there.
IdentityResult createIdentity(const std::string& path, mesh::RNG& rng, mesh::LocalIdentity& out,
                              std::string& error);

// Makes every missing directory of path (mode 0700); false with error set when one cannot be made.
bool makeDirectories(const std::string& path, std::string& error);

// Writes data to path through a temporary file beside it, synced and renamed over, mode 0600.
bool writeFileSafely(const std::string& path, const void* data, size_t len, std::string& error);

} // namespace roomclient
