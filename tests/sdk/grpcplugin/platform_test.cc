/*
 * Exercises the parts of the plugin transport that touch the system: certificate generation,
 * socket paths and their group, and the queue for captured output. The file tests work in a
 * temporary directory and use real permissions. The queue tests use zero timeouts, so they depend
 * on no other thread.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "sdk/grpcplugin/self_signed_cert.h"
#include "sdk/grpcplugin/stdio.h"
#include "sdk/grpcplugin/unix_socket.h"
#include "tests/support/temp_dir.h"

namespace kv::sdk::grpcplugin {
namespace {

using test::TempDir;

TEST(SelfSignedCert, FreshAndParseable) {
  auto a = GenerateSelfSignedCert();
  auto b = GenerateSelfSignedCert();
  ASSERT_TRUE(a && b);
  // Valid blocks come back byte for byte, alone or joined, so filtering does not reformat them.
  EXPECT_EQ(ParsablePEMCertificates(a->cert_pem), a->cert_pem);
  EXPECT_EQ(ParsablePEMCertificates(a->cert_pem + b->cert_pem), a->cert_pem + b->cert_pem);
  EXPECT_EQ(ParsablePEMCertificates("not a certificate"), "");
  // A spoilt block is left out; the good one after it stays.
  EXPECT_EQ(ParsablePEMCertificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + b->cert_pem),
            b->cert_pem);
  // Two calls must share neither certificate nor key.
  EXPECT_NE(a->cert_der, b->cert_der);
  EXPECT_NE(a->key_pem, b->key_pem);
  EXPECT_NE(a->key_pem.find("PRIVATE KEY"), std::string::npos);
  // The DER form is the PEM certificate's content.
  EXPECT_EQ(DERToPEMCertificate(a->cert_der), a->cert_pem);
}

TEST(UnixSocketPath, UniqueAndUnused) {
  TempDir dir;
  auto a = NewUnixSocketPath(dir.path());
  auto b = NewUnixSocketPath(dir.path());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with(dir.path() + "/plugin")) << *a;
  EXPECT_NE(*a, *b);
  // The path has to be free again, because binding a Unix socket to an existing path fails.
  EXPECT_FALSE(std::filesystem::exists(*a)) << "the placeholder file is removed";
  auto missing = NewUnixSocketPath(dir.path() + "/does-not-exist");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("does-not-exist"), std::string::npos);
}

TEST(UnixSocketGroup, NumericGroupAndUnknownName) {
  TempDir dir;
  // A regular file takes the place of the socket, since only its mode and group are examined.
  const std::string path = dir.path() + "/sock";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ::chmod(path.c_str(), 0600);
  // The process's own group is used because changing to it needs no special rights. The mode goes
  // from 0600 to 0660, opening the socket to that group.
  ASSERT_TRUE(ApplySocketGroup(path, std::to_string(::getegid())));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getegid());

  auto bad = ApplySocketGroup(path, "no-such-group-kv");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(R"(failed to find gid from "no-such-group-kv": )"))
      << bad.error().Message();
}

// The limit counts bytes, not chunks. Two chunks of 4 make 8 and fit; the third makes 12, and
// dropping the oldest brings the total back to 8.
TEST(StdioQueue, BoundedOldestGiveWay) {
  StdioQueue q(10);
  q.Push(plugin::StdioData::STDOUT, "aaaa");
  q.Push(plugin::StdioData::STDERR, "");  // empty chunks are never queued
  q.Push(plugin::StdioData::STDERR, "bbbb");
  q.Push(plugin::StdioData::STDOUT, "cccc");  // 12 bytes > 10: "aaaa" goes
  StdioQueue::Chunk c;
  ASSERT_TRUE(q.Pop(&c, std::chrono::milliseconds(0)));
  EXPECT_EQ(c.data, "bbbb");
  EXPECT_EQ(c.channel, plugin::StdioData::STDERR);
  q.Close();
  ASSERT_TRUE(q.Pop(&c, std::chrono::milliseconds(0))) << "what was queued is still delivered";
  EXPECT_EQ(c.data, "cccc");
  EXPECT_FALSE(q.Pop(&c, std::chrono::milliseconds(1000)));  // closed: returns at once
  // A push after Close is discarded, so the final Pop finds nothing.
  q.Push(plugin::StdioData::STDOUT, "late");
  EXPECT_FALSE(q.Pop(&c, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kv::sdk::grpcplugin
