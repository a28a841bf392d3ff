// The server link's AES functions: one process-wide key, buffers enciphered as
// independent 16-byte blocks (no chaining, no IV), plus a PKCS#7-padded pair.
//
// Owns: the installed key (a private copy, wiped when uninstalled), the default
// key text read from the key file and why that read last failed. The key is never
// built into the program: the main thread loads it from the key file
// (BlAesLoadKeyFile) and installs it (BlAesDefaultInit) before any other thread
// starts; the first installation wins.
// Threads: installation and BlAesUnInit take no lock and must run while no other
// thread encrypts; encryption and decryption may run on any number of threads at
// once (each thread keeps its own cipher context, keyed once per installed key).
// Failures: every function returns 0 (or false) and writes no output when the length
// is wrong, no key is installed or the cipher fails; none of them logs, and no
// message ever contains key bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The key file in the agent's configuration directory.
#define BL_AES_KEY_FILE_NAME "quvagent.key"

constexpr size_t BL_AES_BLOCK_SIZE = 16;

// Installs a key when none is installed: 24 bytes select AES-192, 32 AES-256, any
// other size AES-128 on the first 16 bytes (fewer than 16 bytes installs nothing).
void BlAesInit(uint8_t* key, size_t key_size);
// Installs the default key text (from the key file) when no key is installed yet.
// True when a key is installed afterwards.
bool BlAesDefaultInit();
// Forgets the installed key so that a later BlAesInit installs a new one.
void BlAesUnInit();
// True while a key is installed.
bool BlAesHasKey();
// True while a key is installed whose bytes have this SHA-256 (64 hexadecimal
// digits, either case): tells a known key without holding its text.
bool BlAesKeyDigestIs(const std::string& sha256_hex);

// Sets the default key text that BlAesDefaultInit installs. The text's bytes are the
// key as they are (never hex-decoded): 16, 24 or 32 printable non-blank ASCII
// characters. On false *error (when given) says why, without the key's bytes.
bool BlAesSetDefaultKey(const std::string& key_text, std::string* error);
// Reads the key file: the key text, optionally followed by one line end. On false
// *error names the file and the reason.
bool BlAesLoadKeyFile(const std::string& path, std::string* error);
// Why the last BlAesLoadKeyFile failed, as the end of a sentence about the file
// ("is missing", "cannot be read: ...", "is empty", "is too short: ...", "is too
// long: ...", "is malformed: ..."), in words the log's secret-word filter lets
// through and without the file's name; empty before any load and after a
// successful one.
std::string BlAesKeyFileFault();
// Forgets the default key text (wiping it).
void BlAesClearDefaultKey();

// Whole blocks: in_data_len must be a positive multiple of 16; returns in_data_len,
// or 0 with nothing written. in_data and out_data may be the same buffer.
size_t BlAesEncryptWithNoPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data);
size_t BlAesDecryptWithNoPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data);

// PKCS#7 padding.
size_t BlAesGetEncryptWithPadingOutLen(size_t in_data_len);
size_t BlAesGetDecryptWithPadingOutLen(size_t in_data_len);
// Pads the remainder_data_len (0 to 15) bytes at in_data to one block and encrypts it
// into out_data.
void BlAesPadding(uint8_t* in_data, size_t remainder_data_len, uint8_t* out_data);
// Reads the pad length from the decrypted final block at out_data, clears the pad and
// returns the number of data bytes in the block (16 when the last byte is 0 or above 16,
// which is no valid padding; the block is then left as it is).
size_t BlAesDePadding(uint8_t* out_data);
size_t BlAesEncryptWithPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data,
                               size_t out_data_len);
size_t BlAesDecryptWithPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data,
                               size_t out_data_len);
