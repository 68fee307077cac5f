// The libcrypto functions the program calls, forwarded to libcrypto loaded on first use
// (os/unix/lazy_library.hpp): the certificate decoding of the OpenCode client's trust roots and
// the wiping of its credentials. When libcrypto cannot be loaded each function reports the
// failure libcrypto itself would report.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string.h>

#include "os/unix/lazy_library.hpp"

namespace {

#define MIVAK_STRINGIFY(x) #x
#define MIVAK_SONAME(major) "libcrypto.so." MIVAK_STRINGIFY(major)

mivak::LazyLibrary& crypto_library() {
    static mivak::LazyLibrary library(MIVAK_SONAME(OPENSSL_VERSION_MAJOR));
    return library;
}

}  // namespace

// The library's own function of the same name as `real`, resolved once.
#define MIVAK_CRYPTO_FUNCTION(name) \
    static auto* const real = mivak::lazy_function<decltype(name)>(crypto_library(), #name)

extern "C" {

EVP_ENCODE_CTX* EVP_ENCODE_CTX_new(void) {
    MIVAK_CRYPTO_FUNCTION(EVP_ENCODE_CTX_new);
    return real ? real() : nullptr;
}

void EVP_ENCODE_CTX_free(EVP_ENCODE_CTX* ctx) {
    MIVAK_CRYPTO_FUNCTION(EVP_ENCODE_CTX_free);
    if (real) real(ctx);
}

void EVP_DecodeInit(EVP_ENCODE_CTX* ctx) {
    MIVAK_CRYPTO_FUNCTION(EVP_DecodeInit);
    if (real) real(ctx);
}

int EVP_DecodeUpdate(EVP_ENCODE_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
    MIVAK_CRYPTO_FUNCTION(EVP_DecodeUpdate);
    return real ? real(ctx, out, outl, in, inl) : -1;
}

int EVP_DecodeFinal(EVP_ENCODE_CTX* ctx, unsigned char* out, int* outl) {
    MIVAK_CRYPTO_FUNCTION(EVP_DecodeFinal);
    return real ? real(ctx, out, outl) : -1;
}

X509* d2i_X509(X509** a, const unsigned char** in, long len) {
    MIVAK_CRYPTO_FUNCTION(d2i_X509);
    return real ? real(a, in, len) : nullptr;
}

void X509_free(X509* a) {
    MIVAK_CRYPTO_FUNCTION(X509_free);
    if (real) real(a);
}

void OPENSSL_cleanse(void* ptr, size_t len) {
    MIVAK_CRYPTO_FUNCTION(OPENSSL_cleanse);
    if (real)
        real(ptr, len);
    else
        explicit_bzero(ptr, len);
}

}  // extern "C"
