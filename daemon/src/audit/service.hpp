// The audit folder: the hash-chained audit log in the store's `audit` table.
// It has no service object; its interface is a set of blocking functions
// over the store (coroutines call them on the blocking pool):
//
//   append_audit_chain, append_audit_chain_batch,
//   append_audit_chain_or_log        (chain.hpp)
//   verify_audit_chain_rows          (chain_verify.hpp)
//
// Thread-safety: all are safe from any thread and hold no lock of their
// own. An append reads the newest hash and inserts its rows under the
// store's connection lock, in one transaction, so two appends never link to
// the same row. Verification reads pages through the store's read-only
// connection and never takes the writer's lock.
#pragma once

#include "daemon/src/audit/chain.hpp"
#include "daemon/src/audit/chain_verify.hpp"
