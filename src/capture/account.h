// The account key names the per-account directories on disk (several people may
// sign in on one computer one after another). It is derived from the bearer
// token's "userId" claim when that can be read, else from the whole token; the
// claims are never trusted for anything but this name, the backend checks the
// token itself on every request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/app_handle.h"

namespace velm::capture {

// Derives the key from `token` (as passed, untrimmed) and makes it current; a
// blank token clears the current key.
void set_account_from_token(const std::string& token);
// 16 lower-case hex digits: the first 8 bytes of SHA-256 of the claim or token.
std::string derive_account_key(const std::string& token);

std::optional<std::string> current_account_key();

// base / "users" / key / "queue"
std::filesystem::path account_queue_path(const std::filesystem::path& base, const std::string& account_key);
// The current account's queue directory; none without an application data
// directory or without a current account. Neither creates nor checks it.
std::optional<std::filesystem::path> account_queue_dir(const AppHandlePtr& app);

// Entries of `dir` whose name begins with "block-", whatever their kind; 0 when
// the directory cannot be listed.
uint64_t count_block_files(const std::filesystem::path& dir);
// count_block_files of account_queue_dir; 0 when there is none.
uint64_t queue_count(const AppHandlePtr& app);

}  // namespace velm::capture
