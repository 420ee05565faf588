// Putting containers into a stub executable (see attach.h).
#include "pack/attach.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "common/format.h"
#include "pack/keys.h"
#include "payload/container.h"
#include "payload/sources.h"

namespace {
enum : uint32_t {
  PE_FILE_HEADER_SIZE = 24,  // "PE\0\0" + IMAGE_FILE_HEADER
  PE_OPTIONAL_MAGIC_PE32 = 0x10B,
  PE_DIRECTORY_COUNT_OFFSET = 132,  // from e_lfanew, PE32+: NumberOfRvaAndSizes
};

uint32_t AlignUp8(uint64_t v) { return static_cast<uint32_t>((v + 7) & ~static_cast<uint64_t>(7)); }

void SetChecksum(Bytes* image, const PeImage& pe) {
  WriteLe32(image->data() + pe.checksumOffset, ComputePeChecksum(*image, pe.checksumOffset));
}

}  // namespace

bool SignatureEntryPrefix(const Bytes& image, const PeImage& pe, const SignatureEntry& entry,
                          uint64_t containerSize, Bytes* prefix, std::string* error) {
  const uint64_t used = WIN_CERTIFICATE_HEADER_SIZE + entry.signature.size() + containerSize;
  const uint64_t padded = AlignUp8(used);
  const uint64_t total = static_cast<uint64_t>(pe.tableOffset) + padded;
  if (used > 0xFFFFFFFFu || padded > 0xFFFFFFFFu || total > 0xFFFFFFFFu) {
    *error = "the result would be larger than 4 GiB - 1 bytes; the stub reads its image with "
             "32-bit sizes";
    return false;
  }
  Bytes out(image.begin(), image.begin() + pe.tableOffset);
  uint8_t header[WIN_CERTIFICATE_HEADER_SIZE];
  std::memcpy(header, entry.header, sizeof(header));
  // With a container the entry runs to the file's end, padding in front of the container;
  // without one the signature is padded behind, as signing tools do.
  const uint32_t length = static_cast<uint32_t>(containerSize == 0 ? used : padded);
  WriteLe32(header, length);
  out.insert(out.end(), header, header + sizeof(header));
  out.insert(out.end(), entry.signature.begin(), entry.signature.end());
  out.insert(out.end(), static_cast<size_t>(padded - used), 0);
  WriteLe32(out.data() + pe.securityDirOffset + 4, static_cast<uint32_t>(padded));
  prefix->swap(out);
  return true;
}

bool WriteSignatureEntry(Bytes* image, const PeImage& pe, const SignatureEntry& entry,
                         std::string* error) {
  Bytes out;
  if (!SignatureEntryPrefix(*image, pe, entry, entry.container.size(), &out, error)) return false;
  out.insert(out.end(), entry.container.begin(), entry.container.end());
  image->swap(out);
  SetChecksum(image, pe);
  return true;
}

namespace {
// The carrier certificates' key. It is public on purpose: nothing trusts a carrier
// certificate (the stub reads only its extension values, whose records carry their own
// signatures), and a fixed key with deterministic RSASSA-PKCS1-v1_5 signatures makes the
// same containers give the same certificate bytes, on every build of the tool.
const char kCarrierKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDDLHLVHOkWLF0S\n"
    "4gjPsmlHp0kInDX2IGkd959fo9TlRmRUG+lNmK97MD89BhU2N33tpe3QwBeSwN7g\n"
    "EwHVdRLaNFuZswVgbfNw8hAhdp0qltgOukPOwl5Dj3l96RpecIjiFYv36jY7IUjL\n"
    "D1mqChimEklvvNL6gb1Um/VDMoXlhDDN/EgqqbhrRWNXl9lMagWpjrDioTS/+nn1\n"
    "bqdDed5fHiMdpoj1HBLEvubxswIZjrbi/nF3WzJy2VKBYwH4Up/HjbPuoT4gOS7x\n"
    "2FrbpsZr6t8k8M7i43QVmhfhfgiQmWSJWOWkIFtQTSlJiIwh2oLas1u6Zf5g/6JL\n"
    "92z5ZWidAgMBAAECggEACGAlL7zn9Mi5GB5v7d0pvvEwcBM8uT/5UCz9n3ipTMsu\n"
    "nYcSxelzkw1bkrZq3R2DBNqIyttKIlpZW34n/JLOWQ5Y+vl6KtdKaeeoEQ46dDwu\n"
    "b+1cNmh+wUFMNP7L9U8OKhOYzYNfyehQVnnQFCe5mJDdgBMh7lhNzsPK7JQOYm5s\n"
    "trtk+pj9Exeb+IiOUUWdF2Tpxb0/Jqido6r7lHdKNZgfFwya2NyFTq29+YoI/lck\n"
    "4N6FZtGAJpp5aN4vXw/qtsA8Qyr6DzbVSDrg+AQuEZLRl75zwOQdakJCyl86f3W5\n"
    "WJLmRMQ4jDOAg/70L3TQ63HfEOi7qoifSSHU6FH5iQKBgQDftujPHznXWepQGhNo\n"
    "TxamhMUHpdrPb6ddgbWAdOtCAdcsELR7XlKYnzjydsqDVnoExsN4YeExZL6SOyHa\n"
    "8Da/Q3luDmk/xD+Gj1LQHg+Wf0Z80Fh9yhp3jcPOqYEiIw6UfkNuHW4ld57ve7BN\n"
    "n5R4hhUZnud9QUXpAYfFHLsIhQKBgQDfVxosn1UtkxCQxf/LMCtbG4h6yxFlJd4a\n"
    "ETFdiF2vIjW4yBUlIS3/sTwDfSE7JkFQ4wm2IH3tt88fk6PLS0JRR9FWjL/20THb\n"
    "v1wpHkp/oa2dluzhESanT/weF1S6bjhLIo2z0KejVW7rxe2mHGqkxq0f6NtpRhyb\n"
    "xJiZH/dnOQKBgBGnqa/O0w2/ttIjfKyasTrq93GnESGVuiuS9PPyRi6rXoPHvbaO\n"
    "tw38Ys4fudOrm22NEhgKAW+Yd8GqkP1qP6fQd2DMGlpB7pF79hkehjRmTvXCq3kh\n"
    "3fzZXz6L+fjrs1bcsA2cnPiv/AcCR+OYWGs6iae/9pzX7eB5knFn1wrRAoGBAJNM\n"
    "KAgcAZpwLvG8lGqW11FcRFPwEAXsxqHcivlMEbWK03GODFwTmPnVE2adpUgUf+lw\n"
    "A5ypq0QYATOrNNDETvW6bvctFwIakE6E06yOvMWWhSG1Q39gx2R7nSTfcFMQlHIB\n"
    "VQGt8JIJq4E2ZfkzLqaEHfQ4qFSzF/Un4RjEe3AJAoGAOnj6jGZqVWznVHvPmBXt\n"
    "rTQnybzBFP6p1RkoJWh4+2ajwGykHe6IyAyCycyGKXj8/DxzEOVFSdsarw6alwbI\n"
    "eV6HXI04yrh5no+1M1zyHDu2dgJFb2uzkZRyJ0hYs+oGtZU4n6BmDNJQurgY7SMF\n"
    "hbCItCkJfUvURPONOq/VhAM=\n"
    "-----END PRIVATE KEY-----\n";

// A self-signed certificate carrying `containers` as PAYLOAD_EXTENSION_OID values. It is
// made from the containers alone, so the same containers give the same bytes: the fixed
// carrier key, a serial number derived from the containers' SHA-256 digest, and a validity
// from 2000-01-01 to 9999-12-31 (no expiry).
X509* MakeCarrierCertificate(const std::vector<const Bytes*>& containers, bool critical,
                             std::string* error) {
  uint8_t digest[32], serial[32];
  {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool hashed = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    for (const Bytes* c : containers) {
      uint8_t size[8];
      WriteLe32(size, static_cast<uint32_t>(c->size()));
      WriteLe32(size + 4, critical ? 1u : 0u);
      hashed = hashed && EVP_DigestUpdate(md, size, sizeof(size)) == 1 &&
               EVP_DigestUpdate(md, c->data(), c->size()) == 1;
    }
    hashed = hashed && EVP_DigestFinal_ex(md, digest, nullptr) == 1;
    EVP_MD_CTX_free(md);
    static const char kLabel[] = "msistub carrier serial";
    Bytes input(kLabel, kLabel + sizeof(kLabel) - 1);
    input.insert(input.end(), digest, digest + sizeof(digest));
    if (!hashed ||
        EVP_Digest(input.data(), input.size(), serial, nullptr, EVP_sha256(), nullptr) != 1) {
      *error = "cannot hash the containers: " + OpenSslReason();
      return nullptr;
    }
  }
  BIO* pem = BIO_new_mem_buf(kCarrierKey, -1);
  EVP_PKEY* key = pem ? PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(pem);
  X509* cert = X509_new();
  ASN1_OBJECT* oid = OBJ_txt2obj(PAYLOAD_EXTENSION_OID, 1);
  bool ok = key && cert && oid && X509_set_version(cert, 2) == 1;
  if (ok) {
    serial[0] &= 0x7F;
    serial[0] |= 0x40;  // positive, and always 16 bytes long
    BIGNUM* bn = BN_bin2bn(serial, 16, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
  }
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("msistub payload"), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "20000101000000Z") == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "99991231235959Z") == 1 &&
         X509_set_pubkey(cert, key) == 1;
  }
  for (size_t i = 0; ok && i < containers.size(); ++i) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    X509_EXTENSION* ext = nullptr;
    ok = value &&
         ASN1_OCTET_STRING_set(value, containers[i]->data(),
                               static_cast<int>(containers[i]->size())) == 1 &&
         (ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, critical ? 1 : 0, value)) != nullptr &&
         X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
  }
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  ASN1_OBJECT_free(oid);
  EVP_PKEY_free(key);
  if (!ok) {
    X509_free(cert);
    *error = "cannot make the carrier certificate: " + OpenSslReason();
    return nullptr;
  }
  return cert;
}
}  // namespace

bool FindContainerStart(const uint8_t* bytes, uint32_t size, uint32_t* start) {
  RecordSpan span;
  if (!StatusOk(FindRecord(bytes, size, RECORD_TYPE_MANIFEST, MANIFEST_RECORD_ID, &span)))
    return false;
  *start = static_cast<uint32_t>(span.data - bytes);
  return true;
}

bool ReadPeImage(const Bytes& image, PeImage* pe, std::string* error) {
  const uint64_t size = image.size();
  if (size < PE_MIN_IMAGE_SIZE || image[0] != 'M' || image[1] != 'Z') {
    *error = "not a PE executable (no MZ header)";
    return false;
  }
  const uint32_t lfanew = ReadLe32(image.data() + PE_LFANEW_OFFSET);
  if (lfanew > size || size - lfanew < PE_FILE_HEADER_SIZE + 2 ||
      std::memcmp(image.data() + lfanew, "PE\0\0", 4) != 0) {
    *error = "not a PE executable (no PE header)";
    return false;
  }
  const uint16_t magic = ReadLe16(image.data() + lfanew + PE_OPTIONAL_MAGIC_OFFSET);
  if (magic == PE_OPTIONAL_MAGIC_PE32) {
    *error = "a 32-bit (PE32) executable; the stub must be a 64-bit PE32+ program";
    return false;
  }
  if (magic != PE_OPTIONAL_MAGIC_PE32PLUS || size - lfanew < PE_HEADERS_SIZE) {
    *error = "not a PE32+ executable (unknown optional header)";
    return false;
  }
  if (ReadLe32(image.data() + lfanew + PE_DIRECTORY_COUNT_OFFSET) < 5) {
    *error = "the PE header has no security directory entry";
    return false;
  }
  pe->peOffset = lfanew;
  pe->checksumOffset = lfanew + PE_CHECKSUM_OFFSET;
  pe->securityDirOffset = lfanew + PE_SECURITY_DIR_OFFSET;
  pe->tableOffset = ReadLe32(image.data() + pe->securityDirOffset);
  pe->tableSize = ReadLe32(image.data() + pe->securityDirOffset + 4);
  if (pe->tableSize && static_cast<uint64_t>(pe->tableOffset) + pe->tableSize > size) {
    *error = "the certificate table points outside the file";
    return false;
  }
  return true;
}

namespace {
void AddChecksumWord(PeChecksum* c, uint32_t word, uint64_t at) {
  if (at == c->checksumOffset || at == c->checksumOffset + 2) return;
  c->sum += word;
  c->sum = (c->sum & 0xFFFF) + (c->sum >> 16);
}
}  // namespace

void BeginPeChecksum(PeChecksum* c, uint32_t checksumOffset) {
  *c = PeChecksum{};
  c->checksumOffset = checksumOffset;
}

void UpdatePeChecksum(PeChecksum* c, const uint8_t* data, size_t size) {
  size_t i = 0;
  if ((c->length & 1) && size) AddChecksumWord(c, c->low | (uint32_t{data[0]} << 8), c->length - 1), i = 1;
  for (; i + 1 < size; i += 2) AddChecksumWord(c, data[i] | (uint32_t{data[i + 1]} << 8), c->length + i);
  if (i < size) c->low = data[i];
  c->length += size;
}

uint32_t FinishPeChecksum(PeChecksum* c) {
  if (c->length & 1) AddChecksumWord(c, c->low, c->length - 1);
  const uint64_t sum = (c->sum & 0xFFFF) + (c->sum >> 16);
  return static_cast<uint32_t>(sum + c->length);
}

uint32_t ComputePeChecksum(const Bytes& image, uint32_t checksumOffset) {
  PeChecksum c;
  BeginPeChecksum(&c, checksumOffset);
  UpdatePeChecksum(&c, image.data(), image.size());
  return FinishPeChecksum(&c);
}

bool ReadSignatureEntry(const Bytes& image, const PeImage& pe, SignatureEntry* entry,
                        std::string* error) {
  if (pe.tableSize < WIN_CERTIFICATE_HEADER_SIZE) {
    *error = "the stub is not signed (no certificate table): sign it first, for example with "
             "osslsigncode sign, or use --mode append for a setup that stays unsigned";
    return false;
  }
  if (static_cast<uint64_t>(pe.tableOffset) + pe.tableSize != image.size()) {
    *error = "data follows the certificate table; the payload could not end the file";
    return false;
  }
  const uint8_t* table = image.data() + pe.tableOffset;
  const uint32_t length = ReadLe32(table);
  if (length < WIN_CERTIFICATE_HEADER_SIZE || length > pe.tableSize) {
    *error = "the first certificate table entry has a length outside the table";
    return false;
  }
  if (AlignUp8(length) < pe.tableSize) {
    *error = "the certificate table holds more than one entry; only single-signature stubs "
             "are supported";
    return false;
  }
  const uint8_t* content = table + WIN_CERTIFICATE_HEADER_SIZE;
  const uint32_t contentSize = length - WIN_CERTIFICATE_HEADER_SIZE;
  const uint64_t derSize = content[0] == 0x30 ? DerElementSize(content, contentSize) : 0;
  if (!derSize) {
    *error = "the certificate table does not start with a PKCS#7 signature";
    return false;
  }
  std::memcpy(entry->header, table, sizeof(entry->header));
  entry->signature.assign(content, content + derSize);
  entry->container.clear();
  // Behind the signature: nothing, alignment padding, or a container (after its padding).
  const uint8_t* rest = content + derSize;
  const uint32_t restSize = static_cast<uint32_t>(pe.tableSize - WIN_CERTIFICATE_HEADER_SIZE - derSize);
  uint32_t start = 0;
  if (FindContainerStart(rest, restSize, &start)) {
    entry->container.assign(rest + start, rest + restSize);
  } else {
    for (uint32_t i = 0; i < restSize; ++i) {
      if (rest[i] != 0) {
        *error = "unknown data follows the signature in the certificate table";
        return false;
      }
    }
  }
  return true;
}

bool AttachToCertificateTable(Bytes* image, const Bytes& container, std::string* error) {
  PeImage pe;
  SignatureEntry entry;
  if (!ReadPeImage(*image, &pe, error) || !ReadSignatureEntry(*image, pe, &entry, error))
    return false;
  entry.container = container;
  return WriteSignatureEntry(image, pe, entry, error);
}

bool AttachAsExtensions(Bytes* image, const std::vector<Bytes>& containers,
                        const ExtensionOptions& options, std::string* error) {
  PeImage pe;
  SignatureEntry entry;
  if (!ReadPeImage(*image, &pe, error) || !ReadSignatureEntry(*image, pe, &entry, error))
    return false;
  for (const Bytes& c : containers) {
    if (c.size() > 0x7FFFFFFFu) {
      *error = "a container for a certificate extension must be smaller than 2 GiB";
      return false;
    }
  }
  const unsigned char* cursor = entry.signature.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(entry.signature.size()));
  if (!p7 || !PKCS7_type_is_signed(p7) || !p7->d.sign) {
    PKCS7_free(p7);
    *error = "the certificate table does not hold a PKCS#7 SignedData (" + OpenSslReason() + ")";
    return false;
  }
  std::vector<std::vector<const Bytes*>> groups;
  for (const Bytes& c : containers) {
    if (options.oneCertificate && !groups.empty()) groups.back().push_back(&c);
    else groups.push_back({&c});
  }
  bool ok = true;
  for (const auto& group : groups) {
    X509* cert = MakeCarrierCertificate(group, options.critical, error);
    ok = cert && PKCS7_add_certificate(p7, cert) == 1;
    X509_free(cert);
    if (!ok) {
      if (cert) *error = "cannot add the carrier certificate: " + OpenSslReason();
      break;
    }
  }
  unsigned char* der = nullptr;
  const int derSize = ok ? i2d_PKCS7(p7, &der) : 0;
  PKCS7_free(p7);
  if (ok && derSize <= 0) {
    *error = "cannot encode the signature again: " + OpenSslReason();
    ok = false;
  }
  if (ok) {
    entry.signature.assign(der, der + derSize);
    ok = WriteSignatureEntry(image, pe, entry, error);
  }
  OPENSSL_free(der);
  return ok;
}

bool AppendedPrefix(const Bytes& image, uint64_t containerSize, Bytes* prefix, std::string* error) {
  PeImage pe;
  if (!ReadPeImage(image, &pe, error)) return false;
  if (pe.tableSize) {
    *error = "the stub is signed; appending behind the signature would break it: use --mode "
             "cert-table or --mode extension";
    return false;
  }
  uint32_t start = static_cast<uint32_t>(image.size());
  uint32_t found = 0;
  if (image.size() <= 0xFFFFFFFFu &&
      FindContainerStart(image.data(), static_cast<uint32_t>(image.size()), &found))
    start = found;
  if (static_cast<uint64_t>(start) + containerSize > 0xFFFFFFFFu) {
    *error = "the result would be larger than 4 GiB - 1 bytes; the stub reads its image with "
             "32-bit sizes";
    return false;
  }
  prefix->assign(image.begin(), image.begin() + start);
  return true;
}

bool AppendToImage(Bytes* image, const Bytes& container, std::string* error) {
  PeImage pe;
  Bytes out;
  if (!AppendedPrefix(*image, container.size(), &out, error) || !ReadPeImage(*image, &pe, error))
    return false;
  out.insert(out.end(), container.begin(), container.end());
  image->swap(out);
  SetChecksum(image, pe);
  return true;
}

bool AttachedPrefix(const Bytes& image, const std::string& mode, uint64_t containerSize,
                    Bytes* prefix, uint32_t* checksumOffset, std::string* error) {
  PeImage pe;
  if (!ReadPeImage(image, &pe, error)) return false;
  *checksumOffset = pe.checksumOffset;
  if (mode == "append") return AppendedPrefix(image, containerSize, prefix, error);
  SignatureEntry entry;
  return ReadSignatureEntry(image, pe, &entry, error) &&
         SignatureEntryPrefix(image, pe, entry, containerSize, prefix, error);
}
