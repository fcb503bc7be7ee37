// Keys and certificates of a pair record, checked with OpenSSL itself. RSA
// key generation is slow, so one device key and two generated records (one
// per digest) are shared by every test.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "owners.h"
#include "userpref.h"

namespace {

using PkeyPtr = EvpPkeyPtr;

constexpr const char *kItems[] = {"DeviceCertificate", "HostPrivateKey", "HostCertificate",
                                  "RootPrivateKey", "RootCertificate"};

std::string data_item(plist_t record, const char *name) {
    plist_t item = plist_dict_get_item(record, name);
    if (!item || plist_get_node_type(item) != PLIST_DATA) {
        return {};
    }
    uint64_t length = 0;
    const char *bytes = plist_get_data_ptr(item, &length);
    return std::string(bytes, length);
}

X509Ptr certificate(plist_t record, const char *name) {
    std::string pem = data_item(record, name);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr private_key(plist_t record, const char *name) {
    std::string pem = data_item(record, name);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string spki_pem(EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key);
    char *bytes = nullptr;
    long length = BIO_get_mem_data(bio.get(), &bytes);
    return std::string(bytes, static_cast<std::size_t>(length));
}

/// PKCS#1 PEM: of the public key "-----BEGIN RSA PUBLIC KEY-----", the form
/// devices report; of the key pair "-----BEGIN RSA PRIVATE KEY-----".
std::string pkcs1_pem(EVP_PKEY *key, int selection = EVP_PKEY_PUBLIC_KEY) {
    OSSL_ENCODER_CTX *ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
    unsigned char *bytes = nullptr;
    size_t length = 0;
    OSSL_ENCODER_to_data(ctx, &bytes, &length);
    OSSL_ENCODER_CTX_free(ctx);
    std::string pem(reinterpret_cast<char *>(bytes), length);
    OPENSSL_free(bytes);
    return pem;
}

std::string der(EVP_PKEY *key) {
    unsigned char *bytes = nullptr;
    int length = i2d_PUBKEY(key, &bytes);
    std::string out(reinterpret_cast<char *>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return out;
}

key_data_t key_data(const std::string &bytes) {
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data())),
            static_cast<uint32_t>(bytes.size())};
}

std::vector<std::pair<int, bool>> extensions(X509 *cert) {
    std::vector<std::pair<int, bool>> found;
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION *extension = X509_get_ext(cert, i);
        found.emplace_back(OBJ_obj2nid(X509_EXTENSION_get_object(extension)),
                           X509_EXTENSION_get_critical(extension) == 1);
    }
    return found;
}

struct Generated {
    const char *name;
    uint32_t version;
    int signature_nid;
    PlistPtr record;
};

class PairRecordCertsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        device_key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
        ASSERT_NE(device_key_, nullptr);
        // One record through each accepted key form and each digest.
        generated_ = new std::vector<Generated>();
        generated_->push_back({"SHA-1, SubjectPublicKeyInfo key", 0x3FFFF,
                               NID_sha1WithRSAEncryption, PlistPtr(plist_new_dict())});
        generated_->push_back({"SHA-256, PKCS#1 key", 0x40000, NID_sha256WithRSAEncryption,
                               PlistPtr(plist_new_dict())});
        const std::string spki = spki_pem(device_key_);
        const std::string pkcs1 = pkcs1_pem(device_key_);
        ASSERT_NE(pkcs1.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
        for (Generated &g : *generated_) {
            plist_dict_set_item(g.record.get(), "HostID", plist_new_string("kept"));
            const std::string &pem = g.version == 0x3FFFF ? spki : pkcs1;
            ASSERT_EQ(pair_record_generate_keys_and_certs(g.record.get(), key_data(pem), g.version),
                      0)
                << g.name;
        }
    }
    static void TearDownTestSuite() {
        delete generated_;
        generated_ = nullptr;
        EVP_PKEY_free(device_key_);
        device_key_ = nullptr;
    }

    static EVP_PKEY *device_key_;
    static std::vector<Generated> *generated_;
};

EVP_PKEY *PairRecordCertsTest::device_key_ = nullptr;
std::vector<Generated> *PairRecordCertsTest::generated_ = nullptr;

TEST_F(PairRecordCertsTest, StoresFivePemItemsAndKeepsOtherItems) {
    for (const Generated &g : *generated_) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(plist_dict_get_size(g.record.get()), 6u);
        EXPECT_NE(plist_dict_get_item(g.record.get(), "HostID"), nullptr);
        for (const char *item : kItems) {
            EXPECT_EQ(data_item(g.record.get(), item).rfind("-----BEGIN ", 0), 0u) << item;
        }
    }
}

TEST_F(PairRecordCertsTest, CertificatesChainToTheRootAndMatchTheirKeys) {
    for (const Generated &g : *generated_) {
        SCOPED_TRACE(g.name);
        X509Ptr root = certificate(g.record.get(), "RootCertificate");
        X509Ptr host = certificate(g.record.get(), "HostCertificate");
        X509Ptr device = certificate(g.record.get(), "DeviceCertificate");
        PkeyPtr root_key = private_key(g.record.get(), "RootPrivateKey");
        PkeyPtr host_key = private_key(g.record.get(), "HostPrivateKey");
        ASSERT_TRUE(root && host && device && root_key && host_key);

        EVP_PKEY *root_public = X509_get0_pubkey(root.get());
        EXPECT_EQ(X509_verify(root.get(), root_public), 1);
        EXPECT_EQ(X509_verify(host.get(), root_public), 1);
        EXPECT_EQ(X509_verify(device.get(), root_public), 1);
        EXPECT_NE(X509_verify(device.get(), X509_get0_pubkey(host.get())), 1);

        EXPECT_EQ(EVP_PKEY_eq(root_public, root_key.get()), 1);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(host.get()), host_key.get()), 1);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(device.get()), device_key_), 1);
        EXPECT_NE(EVP_PKEY_eq(root_key.get(), host_key.get()), 1);
        EXPECT_EQ(EVP_PKEY_get_bits(root_key.get()), 2048);
        EXPECT_EQ(EVP_PKEY_get_bits(host_key.get()), 2048);
    }
}

TEST_F(PairRecordCertsTest, ProfileOfEveryCertificate) {
    for (const Generated &g : *generated_) {
        for (const char *name : {"RootCertificate", "HostCertificate", "DeviceCertificate"}) {
            SCOPED_TRACE(std::string(g.name) + " " + name);
            X509Ptr cert = certificate(g.record.get(), name);
            ASSERT_TRUE(cert);
            EXPECT_EQ(X509_get_signature_nid(cert.get()), g.signature_nid);
            EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
            EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
            EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 0);
            EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert.get())), 0);
            int days = 0;
            int seconds = 0;
            ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                                     X509_get0_notAfter(cert.get())),
                      1);
            const long span = days * 86400L + seconds;
            EXPECT_TRUE(span == 315360000 || span == 315360001) << span;
        }
    }
}

TEST_F(PairRecordCertsTest, ExtensionsInOrderWithCriticality) {
    using Extensions = std::vector<std::pair<int, bool>>;
    const Extensions root_expected{{NID_basic_constraints, true}};
    const Extensions host_expected{{NID_basic_constraints, true}, {NID_key_usage, true}};
    const Extensions device_expected{
        {NID_basic_constraints, true}, {NID_subject_key_identifier, false}, {NID_key_usage, true}};
    const uint32_t usage = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;
    for (const Generated &g : *generated_) {
        SCOPED_TRACE(g.name);
        X509Ptr root = certificate(g.record.get(), "RootCertificate");
        X509Ptr host = certificate(g.record.get(), "HostCertificate");
        X509Ptr device = certificate(g.record.get(), "DeviceCertificate");
        ASSERT_TRUE(root && host && device);
        EXPECT_EQ(extensions(root.get()), root_expected);
        EXPECT_EQ(extensions(host.get()), host_expected);
        EXPECT_EQ(extensions(device.get()), device_expected);

        EXPECT_GE(X509_check_ca(root.get()), 1);
        EXPECT_EQ(X509_check_ca(host.get()), 0);
        EXPECT_EQ(X509_check_ca(device.get()), 0);
        EXPECT_EQ(X509_get_key_usage(host.get()), usage);
        EXPECT_EQ(X509_get_key_usage(device.get()), usage);
        EXPECT_NE(X509_get0_subject_key_id(device.get()), nullptr);
    }
}

TEST_F(PairRecordCertsTest, KeysThatAreNotPemPublicKeysLeaveTheRecordUnchanged) {
    const std::string spki = spki_pem(device_key_);
    std::string cut_pem = spki.substr(0, spki.size() / 2);
    std::string wrong_label = spki;
    wrong_label.replace(wrong_label.find("PUBLIC KEY"), 10, "CERTIFICATE");
    const std::pair<const char *, std::string> cases[] = {
        {"DER SubjectPublicKeyInfo", der(device_key_)},
        {"garbage", "not a key at all"},
        {"PEM cut in half", cut_pem},
        {"PEM with another label", wrong_label},
        {"PKCS#1 private key PEM", pkcs1_pem(device_key_, EVP_PKEY_KEYPAIR)},
        {"empty", ""},
    };
    for (const auto &[what, bytes] : cases) {
        SCOPED_TRACE(what);
        PlistPtr record(plist_new_dict());
        plist_dict_set_item(record.get(), "HostID", plist_new_string("kept"));
        std::string storage = bytes.empty() ? std::string(1, '\0') : bytes;
        key_data_t key{reinterpret_cast<unsigned char *>(storage.data()),
                       static_cast<uint32_t>(bytes.size())};
        EXPECT_EQ(pair_record_generate_keys_and_certs(record.get(), key, 0x40000),
                  USERPREF_E_SSL_ERROR);
        EXPECT_EQ(plist_dict_get_size(record.get()), 1u);
    }
}

TEST_F(PairRecordCertsTest, MissingArgumentsAreRefused) {
    PlistPtr record(plist_new_dict());
    const std::string spki = spki_pem(device_key_);
    EXPECT_EQ(pair_record_generate_keys_and_certs(nullptr, key_data(spki), 0x40000),
              USERPREF_E_INVALID_ARG);
    EXPECT_EQ(pair_record_generate_keys_and_certs(record.get(), key_data_t{nullptr, 10}, 0x40000),
              USERPREF_E_INVALID_ARG);
    EXPECT_EQ(plist_dict_get_size(record.get()), 0u);
}

}  // namespace
