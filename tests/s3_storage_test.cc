// The storage client over an S3 pool, against an S3-compatible server on
// the loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host/storage/client_io_ex.h"
#include "host/storage/s3_client.h"
#include "host/storage/s3_driver.h"
#include "tests/support/s3_server.h"
#include "tests/support/sample_data.h"
#include "tests/support/sandbox.h"

namespace {

bool is_object(const std::string& file) {
  const std::string suffix = "._S3rver_object";
  return file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool is_upload(const std::string& file) { return file.find("._S3rver_uploads") != std::string::npos; }

class S3Storage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()) << server_.error(); }

  std::string url(const std::string& prefix = "pool/host/res") const {
    return "s3://" + server_.bucket() + "/" + prefix;
  }
  Client_IO_Base::Options options(int method = COMPR_NONE) const {
    Client_IO_Base::Options o = server_.options();
    o.compression_method = method;
    o.compression_level = 1;
    return o;
  }

  // Writes data in 64 KiB pieces; false with the client's error on failure.
  bool store(const std::string& name, const std::string& data, int method = COMPR_NONE,
             const std::string& prefix = "pool/host/res") {
    Client_IO_Ex io;
    bool ok = io.connect(url(prefix), options(method)) && io.open(name.c_str(), Client_IO_Ex::MODE_WRITE);
    for (std::size_t at = 0; ok && at < data.size(); at += 65536) {
      const std::size_t n = std::min<std::size_t>(65536, data.size() - at);
      ok = io.write(data.data() + at, n) == static_cast<ssize_t>(n);
    }
    ok = ok && io.close();
    last_error_ = io.error();
    return ok;
  }

  // Reads a whole file back in pieces of `piece` bytes.
  bool load(const std::string& name, std::string& out, std::size_t piece = 70001) {
    Client_IO_Ex io;
    out.clear();
    bool ok = io.connect(url(), options(COMPR_AUTO)) && io.open(name.c_str(), Client_IO_Ex::MODE_READ);
    std::string buf(piece, '\0');
    while (ok) {
      const ssize_t n = io.read(&buf[0], piece);
      if (n < 0) ok = false;
      if (n <= 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    last_error_ = io.error();
    return ok && io.close();
  }

  std::vector<std::string> objects() const {
    std::vector<std::string> out;
    for (const auto& f : server_.bucket_files())
      if (is_object(f)) out.push_back(f);
    return out;
  }
  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    for (const auto& f : server_.bucket_files())
      if (is_upload(f)) out.push_back(f);
    return out;
  }
  // Parts are sent by the client's writer thread: waits (bounded) until the
  // server holds some.
  bool upload_appears() const {
    for (int i = 0; i < 500; ++i) {
      if (!uploads().empty()) return true;
      ::usleep(20 * 1000);
    }
    return false;
  }

  Temp_Dir tmp_;
  S3_Server server_{tmp_ / "s3"};
  std::string last_error_;
};

class S3StorageMethods : public S3Storage, public ::testing::WithParamInterface<int> {};

TEST_P(S3StorageMethods, ManyPartRoundTripIsInvisibleUntilCloseAndProvesItsDigest) {
  // Incompressible, so that every method stores more than two parts.
  std::string data(2 * S3_Driver::PART_SIZE + 12345, '\0');
  std::mt19937_64 random(7);
  for (char& c : data) c = static_cast<char>(random());
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(url(), options(GetParam()))) << io.error();
  ASSERT_TRUE(io.open("set.bin", Client_IO_Ex::MODE_WRITE)) << io.error();
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, data.size() - at);
    ASSERT_EQ(static_cast<ssize_t>(n), io.write(data.data() + at, n)) << io.error();
  }
  EXPECT_TRUE(upload_appears()) << "the parts are sent while writing";
  EXPECT_TRUE(objects().empty()) << "no object before close";
  Client_IO_Ex other;
  ASSERT_TRUE(other.connect(url(), options()));
  EXPECT_EQ(0, other.exists("set.bin"));
  ASSERT_TRUE(io.close()) << io.error();
  EXPECT_TRUE(uploads().empty()) << "completing the upload leaves no parts";
  EXPECT_EQ(1u, objects().size());
  EXPECT_GT(io.storage_size(), 2ull * S3_Driver::PART_SIZE);
  EXPECT_EQ(data.size(), io.original_size());
  EXPECT_EQ(32u, io.stored_digest().size());

  unsigned long long stored = 0;
  EXPECT_EQ(1, other.stored_size("set.bin", stored)) << other.error();
  EXPECT_EQ(io.storage_size(), stored);
  EXPECT_TRUE(other.verify("set.bin", stored, io.stored_digest())) << other.error();
  std::string wrong = io.stored_digest();
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_FALSE(other.verify("set.bin", stored, wrong));
  EXPECT_NE(std::string::npos, std::string(other.error()).find("digest mismatch")) << other.error();

  std::string back;
  ASSERT_TRUE(load("set.bin", back)) << last_error_;
  EXPECT_TRUE(back == data) << "read back " << back.size() << " of " << data.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Methods, S3StorageMethods, ::testing::Values(COMPR_NONE, COMPR_ZSTD, COMPR_LZOP));

TEST_F(S3Storage, AbandonedWritesLeaveNeitherObjectNorParts) {
  const std::string data = mixed_sample(S3_Driver::PART_SIZE + 4096);
  {
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(url(), options()));
    ASSERT_TRUE(io.open("big", Client_IO_Ex::MODE_WRITE)) << io.error();
    ASSERT_EQ(static_cast<ssize_t>(data.size()), io.write(data.data(), data.size())) << io.error();
    ASSERT_TRUE(upload_appears());
    Client_IO_Ex small;
    ASSERT_TRUE(small.connect(url(), options()));
    ASSERT_TRUE(small.open("small", Client_IO_Ex::MODE_WRITE)) << small.error();
    ASSERT_EQ(5, small.write("bytes", 5));
  }
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(objects().empty());
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(url(), options()));
  std::vector<std::string> names{"x"};
  ASSERT_TRUE(io.list(names)) << io.error();
  EXPECT_TRUE(names.empty());
}

TEST_F(S3Storage, SmallFilesExistsSizeRemoveAndListWithinTheirPrefix) {
  ASSERT_TRUE(store("b.cat", "catalogue")) << last_error_;
  ASSERT_TRUE(store("a.set", "")) << last_error_;
  ASSERT_TRUE(store("elsewhere", "x", COMPR_NONE, "pool/host/other")) << last_error_;
  ASSERT_TRUE(store("deeper", "x", COMPR_NONE, "pool/host/res/sub")) << last_error_;
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(url(), options()));
  std::vector<std::string> names;
  ASSERT_TRUE(io.list(names)) << io.error();
  EXPECT_EQ((std::vector<std::string>{"a.set", "b.cat"}), names);
  unsigned long long size = 0;
  EXPECT_EQ(1, io.stored_size("b.cat", size));
  EXPECT_EQ(9u, size);
  EXPECT_EQ(1, io.stored_size("a.set", size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(0, io.stored_size("missing", size));
  EXPECT_FALSE(store("b.cat", "again"));
  EXPECT_NE(std::string::npos, last_error_.find("already exists")) << last_error_;
  ASSERT_TRUE(io.remove("b.cat")) << io.error();
  EXPECT_TRUE(io.remove("b.cat")) << "a missing file is removed already";
  EXPECT_EQ(0, io.exists("b.cat"));
  ASSERT_TRUE(io.list(names));
  EXPECT_EQ(std::vector<std::string>{"a.set"}, names);
  std::string back;
  EXPECT_FALSE(load("b.cat", back));
  EXPECT_NE(std::string::npos, last_error_.find("no such object")) << last_error_;
  ASSERT_TRUE(load("a.set", back)) << last_error_;
  EXPECT_TRUE(back.empty());
}

TEST_F(S3Storage, ListFollowsTruncatedAnswers) {
  // s3rver answers at most 1000 keys at a time.
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(url("many"), options()));
  std::vector<std::string> expected;
  for (int i = 0; i < 1003; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    expected.push_back(name);
    ASSERT_TRUE(io.open(name, Client_IO_Ex::MODE_WRITE) && io.write("x", 1) == 1 && io.close()) << io.error();
  }
  std::vector<std::string> names;
  ASSERT_TRUE(io.list(names)) << io.error();
  EXPECT_EQ(expected, names);
}

TEST_F(S3Storage, ServerGoneMidUploadFailsTheWriteAndStoresNoObject) {
  const std::string data = mixed_sample(S3_Driver::PART_SIZE + 1000);
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(url(), options()));
  ASSERT_TRUE(io.open("set", Client_IO_Ex::MODE_WRITE)) << io.error();
  ASSERT_EQ(static_cast<ssize_t>(data.size()), io.write(data.data(), data.size())) << io.error();
  server_.stop();
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) failed = io.write(data.data(), data.size()) < 0;
  if (!failed) failed = !io.close();
  EXPECT_TRUE(failed);
  EXPECT_NE(std::string::npos, std::string(io.error()).find("s3://oscar-test/pool/host/res/set")) << io.error();
  EXPECT_FALSE(io.close());
  EXPECT_TRUE(objects().empty());
  EXPECT_TRUE(io.stored_digest().empty());
}

TEST_F(S3Storage, WrongKeysAndMissingBucketAreRefusedWithTheServiceReason) {
  Client_IO_Base::Options wrong = options();
  wrong.s3_access_key_id = "NOT-A-KEY";
  wrong.s3_secret_access_key = "not-the-secret";
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(url(), wrong)) << "connect contacts nothing";
  EXPECT_FALSE(io.open("set", Client_IO_Ex::MODE_WRITE));
  EXPECT_NE(std::string::npos, std::string(io.error()).find("HTTP 403")) << io.error();
  EXPECT_EQ(std::string::npos, std::string(io.error()).find("not-the-secret"));
  EXPECT_EQ(-1, io.exists("set"));
  std::vector<std::string> names;
  EXPECT_FALSE(io.list(names));
  EXPECT_NE(std::string::npos, std::string(io.error()).find("InvalidAccessKeyId")) << io.error();
  wrong.s3_access_key_id = S3_Server::ACCESS_KEY_ID;
  ASSERT_TRUE(io.connect(url(), wrong));
  EXPECT_FALSE(io.list(names));
  EXPECT_NE(std::string::npos, std::string(io.error()).find("SignatureDoesNotMatch")) << io.error();
  EXPECT_FALSE(io.open("set", Client_IO_Ex::MODE_WRITE)) << "the look-up before writing is refused too";

  // A missing bucket answers a look-up like a missing object; storing is
  // what fails, naming the reason.
  ASSERT_TRUE(io.connect("s3://no-such-bucket/p", options()));
  EXPECT_EQ(0, io.exists("set"));
  EXPECT_FALSE(io.list(names));
  EXPECT_NE(std::string::npos, std::string(io.error()).find("NoSuchBucket")) << io.error();
  ASSERT_TRUE(io.open("set", Client_IO_Ex::MODE_WRITE)) << io.error();
  ASSERT_EQ(4, io.write("data", 4));
  EXPECT_FALSE(io.close());
  EXPECT_NE(std::string::npos, std::string(io.error()).find("NoSuchBucket")) << io.error();
  EXPECT_TRUE(objects().empty());
}

TEST(S3StorageOffline, AnEndpointThatNeverAnswersFailsWithinItsTimeOut) {
  // A socket that is listened on but never accepted: connecting succeeds,
  // no answer ever comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(fd, 4));
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
  Client_IO_Base::Options o;
  o.s3_endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  o.s3_access_key_id = "id";
  o.s3_secret_access_key = "secret";
  o.s3_timeout_seconds = 1;
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect("s3://bucket/p", o));
  EXPECT_EQ(-1, io.exists("f"));
  EXPECT_NE(std::string::npos, std::string(io.error()).find("cannot look up storage file s3://bucket/p/f"))
      << io.error();
  ::close(fd);
}

TEST(S3StorageOffline, UrlsAndSettingsAreCheckedAtConnect) {
  std::string bucket, prefix, err;
  ASSERT_TRUE(parse_s3_url("s3://my.bucket-1/a/b/", bucket, prefix, err)) << err;
  EXPECT_EQ("my.bucket-1", bucket);
  EXPECT_EQ("a/b", prefix);
  ASSERT_TRUE(parse_s3_url("s3://bkt", bucket, prefix, err));
  EXPECT_EQ("", prefix);
  for (const char* bad : {"s3://", "s3://ab/p", "s3://Upper/p", "s3://bad_name/p", "s3://-bkt/p", "s3://bkt//p",
                          "file:///x", "s3:/bkt/p"})
    EXPECT_FALSE(parse_s3_url(bad, bucket, prefix, err)) << bad;
  Client_IO_Base::Options o;
  Client_IO_Ex io;
  EXPECT_FALSE(io.connect("s3://bucket/p", o));
  EXPECT_NE(std::string::npos, std::string(io.error()).find("endpoint")) << io.error();
  o.s3_endpoint = "http://127.0.0.1:9";
  EXPECT_FALSE(io.connect("s3://bucket/p", o));
  EXPECT_NE(std::string::npos, std::string(io.error()).find("access key")) << io.error();
  EXPECT_FALSE(io.connect("s3://Bad/p", o));
}

TEST(S3Signing, MatchesThePublishedSignatureVersion4Example) {
  // The GET Object example of the S3 API reference.
  S3_Config c;
  c.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  c.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  c.region = "us-east-1";
  const std::string empty_hash = s3_sha256_hex("", 0);
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", empty_hash);
  const std::string auth = s3_authorization(c, "GET", "/test.txt", "",
                                            {{"host", "examplebucket.s3.amazonaws.com"},
                                             {"range", "bytes=0-9"},
                                             {"x-amz-content-sha256", empty_hash},
                                             {"x-amz-date", "20130524T000000Z"}},
                                            empty_hash, "20130524T000000Z");
  EXPECT_EQ(
      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
      "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
      "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41",
      auth);
  EXPECT_EQ("a%20b/c%2Bd~", s3_uri_encode("a b/c+d~", true));
  EXPECT_EQ("a%2Fb", s3_uri_encode("a/b", false));
  EXPECT_EQ("x&<y", s3_xml_value("<R><K>x&amp;&lt;y</K></R>", "K"));
  EXPECT_EQ("", s3_xml_value("<R><K>unclosed</R>", "K"));
}

}  // namespace
