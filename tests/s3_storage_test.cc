// The storage client over an S3 pool, against an S3-compatible server on
// the loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host/storage/client_io_ex.h"
#include "host/storage/s3_client.h"
#include "host/storage/s3_driver.h"
#include "tests/support/s3_server.h"
#include "tests/support/sample_data.h"

namespace {

class S3Storage : public S3_Server_Test {
 protected:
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

  std::vector<std::string> objects() const { return server_.objects(); }
  std::vector<std::string> uploads() const { return server_.uploads(); }
  // Writes data, then closes: false at the first failure.
  static bool write_and_close(Client_IO_Ex& io, const std::string& data) {
    return io.write(data.data(), data.size()) == static_cast<ssize_t>(data.size()) && io.close();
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
  // A refusal is final: each of those requests reached the server once.
  EXPECT_EQ(3, server_.requests("head"));
  EXPECT_EQ(2, server_.requests("list"));
  EXPECT_EQ(std::string::npos, std::string(io.error()).find("attempts")) << io.error();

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
  EXPECT_EQ(1, server_.requests("put"));
  EXPECT_TRUE(objects().empty());
}

// A request the service fails for the moment, or whose connection breaks,
// is sent again; fewer such failures in a row than the attempts allowed
// leave no trace in what is stored or read back.
class S3StorageTransient : public S3Storage, public ::testing::WithParamInterface<const char*> {};

TEST_P(S3StorageTransient, FailuresBelowTheAttemptLimitStillStoreAndReadTheExactBytes) {
  const std::string answer = GetParam();
  const std::string data = mixed_sample(S3_Driver::PART_SIZE + 54321);
  // Three failures in a row of the second part, one of every other step.
  // Starting an upload is sent again only after an error answer: a lost
  // answer may hide a started upload. A completion whose answer is lost
  // was carried out: the second finds no upload to complete, and the
  // object, stored whole, tells that the file is stored.
  const bool answered = answer == "503" || answer == "500";
  ASSERT_TRUE(server_.fail_next("initiate", 1, answered ? answer : "503"));
  ASSERT_TRUE(server_.fail_next("complete", 1, answer));
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(url(), options()));
  ASSERT_TRUE(io.open("set", Client_IO_Ex::MODE_WRITE)) << io.error();
  ASSERT_EQ(static_cast<ssize_t>(S3_Driver::PART_SIZE), io.write(data.data(), S3_Driver::PART_SIZE)) << io.error();
  ASSERT_TRUE(server_.fail_next("part", 3, answer));
  const std::size_t rest = data.size() - S3_Driver::PART_SIZE;
  ASSERT_EQ(static_cast<ssize_t>(rest), io.write(data.data() + S3_Driver::PART_SIZE, rest)) << io.error();
  ASSERT_TRUE(io.close()) << io.error();
  EXPECT_EQ(2, server_.requests("initiate"));
  EXPECT_EQ(2 + 3, server_.requests("part"));
  if (answer == "lose")  // the repeats find no upload to complete; the object is looked at
    EXPECT_LE(2, server_.requests("complete"));
  else
    EXPECT_EQ(2, server_.requests("complete"));
  EXPECT_EQ(1u, objects().size());
  EXPECT_TRUE(uploads().empty()) << "no part is left behind";

  ASSERT_TRUE(server_.fail_next("head", 1, answer));
  ASSERT_TRUE(server_.fail_next("get", 2, answer));
  std::string back;
  ASSERT_TRUE(load("set", back)) << last_error_;
  EXPECT_TRUE(back == data) << "read back " << back.size() << " of " << data.size() << " bytes";
  EXPECT_EQ(2 + 2, server_.requests("get"));

  // A small file is one PUT, sent again as a whole.
  ASSERT_TRUE(server_.fail_next("put", 3, answer));
  ASSERT_TRUE(store("small", "small file")) << last_error_;
  EXPECT_EQ(4, server_.requests("put"));
  ASSERT_TRUE(load("small", back)) << last_error_;
  EXPECT_EQ("small file", back);
}

INSTANTIATE_TEST_SUITE_P(Answers, S3StorageTransient, ::testing::Values("503", "500", "drop", "lose"));

TEST_F(S3Storage, FailuresBeyondTheAttemptLimitFailTheWriteAndLeaveNothing) {
  const std::string data = mixed_sample(S3_Driver::PART_SIZE + 1000);
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(url(), options()));
  ASSERT_TRUE(io.open("set", Client_IO_Ex::MODE_WRITE)) << io.error();
  ASSERT_EQ(static_cast<ssize_t>(S3_Driver::PART_SIZE), io.write(data.data(), S3_Driver::PART_SIZE)) << io.error();
  // The writer thread sends the first part; the faults are for the second.
  for (int i = 0; i < 500 && server_.requests("part") < 1; ++i) ::usleep(20 * 1000);
  ASSERT_EQ(1, server_.requests("part"));
  ASSERT_TRUE(server_.fail_next("part", 4, "503"));
  // The abort that follows is itself retried past a broken connection.
  ASSERT_TRUE(server_.fail_next("abort", 1, "drop"));
  // The failure surfaces at the next write or at close.
  EXPECT_FALSE(write_and_close(io, data));
  const std::string error = io.error();
  EXPECT_NE(std::string::npos,
            error.find("cannot write part 2 of storage file s3://oscar-test/pool/host/res/set: HTTP 503 SlowDown"))
      << error;
  EXPECT_NE(std::string::npos, error.find("gave up after 4 attempts")) << error;
  EXPECT_EQ(1 + 4, server_.requests("part"));
  EXPECT_EQ(2, server_.requests("abort"));
  EXPECT_TRUE(uploads().empty()) << "the stored first part is gone with the upload";
  EXPECT_TRUE(objects().empty());
  io.close();  // ends the broken file when the failure came at a write

  // Starting an upload is not sent again once its connection broke.
  ASSERT_TRUE(io.open("set", Client_IO_Ex::MODE_WRITE)) << io.error();
  ASSERT_TRUE(server_.fail_next("initiate", 1, "drop"));
  EXPECT_FALSE(write_and_close(io, data));
  EXPECT_NE(std::string::npos,
            std::string(io.error()).find("cannot start the upload of storage file s3://oscar-test/pool/host/res/set"))
      << io.error();
  EXPECT_EQ(1 + 1, server_.requests("initiate")) << "the first write's upload, then this one's once";
  EXPECT_TRUE(uploads().empty());

  ASSERT_TRUE(server_.fail_next("put", 5, "503"));
  EXPECT_FALSE(store("small", "small file"));
  EXPECT_NE(std::string::npos, last_error_.find("cannot store storage file s3://oscar-test/pool/host/res/small"))
      << last_error_;
  EXPECT_NE(std::string::npos, last_error_.find("gave up after 4 attempts")) << last_error_;
  EXPECT_EQ(4, server_.requests("put")) << "no more than the attempts allowed";
  EXPECT_TRUE(objects().empty());
}

// A completion that may have been carried out without its answer reaching
// the client is decided by the object: stored whole, the file is stored;
// otherwise the write fails and leaves neither object nor upload.
TEST_F(S3Storage, ACompletionWithoutAnAnswerIsDecidedByTheObject) {
  const std::string data = mixed_sample(S3_Driver::PART_SIZE + 777);
  ASSERT_TRUE(server_.fail_next("complete", 1, "lose"));
  ASSERT_TRUE(store("lost", data)) << last_error_;
  EXPECT_LE(2, server_.requests("complete")) << "repeats find no upload; the object was looked at";
  EXPECT_EQ(1u, objects().size());
  EXPECT_TRUE(uploads().empty());
  std::string back;
  ASSERT_TRUE(load("lost", back)) << last_error_;
  EXPECT_TRUE(back == data);

  // Carried out, but whether it was cannot be told: the object goes.
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(url(), options()));
  ASSERT_TRUE(io.open("unknown", Client_IO_Ex::MODE_WRITE)) << io.error();
  ASSERT_TRUE(server_.fail_next("complete", 1, "lose"));
  ASSERT_TRUE(server_.fail_next("head", 4, "503"));
  EXPECT_FALSE(write_and_close(io, data));
  const std::string error = io.error();
  EXPECT_NE(std::string::npos, error.find("cannot complete storage file s3://oscar-test/pool/host/res/unknown"))
      << error;
  EXPECT_NE(std::string::npos, error.find("cannot look up storage file")) << error;
  EXPECT_EQ(1u, objects().size()) << "only the first file is stored";
  EXPECT_TRUE(uploads().empty());

  // Never carried out: the service failed every attempt.
  ASSERT_TRUE(server_.fail_next("complete", 4, "500"));
  EXPECT_FALSE(store("failed", data));
  EXPECT_NE(std::string::npos, last_error_.find("HTTP 500 InternalError")) << last_error_;
  EXPECT_NE(std::string::npos, last_error_.find("no object was stored")) << last_error_;
  EXPECT_EQ(1u, objects().size());
  EXPECT_TRUE(uploads().empty());
}

TEST(S3StorageOffline, AnEndpointThatNeverAnswersFailsWithinItsTimeOut) {
  const Silent_Endpoint silent;
  ASSERT_TRUE(silent.listening());
  Client_IO_Base::Options o;
  o.s3_endpoint = silent.endpoint();
  o.s3_access_key_id = "id";
  o.s3_secret_access_key = "secret";
  o.s3_timeout_seconds = 1;
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect("s3://bucket/p", o));
  EXPECT_EQ(-1, io.exists("f"));
  EXPECT_NE(std::string::npos, std::string(io.error()).find("cannot look up storage file s3://bucket/p/f"))
      << io.error();
  EXPECT_EQ(std::string::npos, std::string(io.error()).find("attempts"))
      << "a request left unanswered is not sent again";
}

TEST(S3StorageOffline, UrlsAndSettingsAreCheckedAtConnect) {
  std::string bucket, prefix, err;
  ASSERT_TRUE(parse_s3_url("s3://my.bucket-1/a/b/", bucket, prefix, err)) << err;
  EXPECT_EQ("my.bucket-1", bucket);
  EXPECT_EQ("a/b", prefix);
  ASSERT_TRUE(parse_s3_url("s3://bkt", bucket, prefix, err));
  EXPECT_EQ("", prefix);
  ASSERT_TRUE(parse_s3_url("s3://bkt/Host_1/res-2.x~y", bucket, prefix, err)) << err;
  EXPECT_EQ("Host_1/res-2.x~y", prefix);
  // Anything a request's path would not carry exactly as signed is refused
  // here, not by a service answering 403 to every request.
  for (const char* bad : {"s3://", "s3://ab/p", "s3://Upper/p", "s3://bad_name/p", "s3://-bkt/p", "s3://bkt//p",
                          "file:///x", "s3:/bkt/p", "s3://a..b/p", "s3://bkt/a/../b", "s3://bkt/./p", "s3://bkt/..",
                          "s3://bkt/a b", "s3://bkt/a%2Fb", "s3://bkt/a?x=1", "s3://bkt/a+b"})
    EXPECT_FALSE(parse_s3_url(bad, bucket, prefix, err)) << bad;
  EXPECT_FALSE(parse_s3_url("s3://b/a/../b", bucket, prefix, err));
  EXPECT_EQ(
      "storage URL 's3://b/a/../b': expected s3://BUCKET/PREFIX with a bucket name of 3 to 63 characters a-z, "
      "0-9, '.' and '-' (no '..')",
      err);
  EXPECT_FALSE(parse_s3_url("s3://bkt/a/../b", bucket, prefix, err));
  EXPECT_EQ("storage URL 's3://bkt/a/../b': the prefix has a '..' path element", err);
  EXPECT_FALSE(parse_s3_url("s3://bkt/a/b c", bucket, prefix, err));
  EXPECT_NE(std::string::npos, err.find("A-Z, a-z, 0-9, '-', '_', '.' and '~'")) << err;
  Client_IO_Base::Options o;
  Client_IO_Ex io;
  EXPECT_FALSE(io.connect("s3://bucket/p", o));
  EXPECT_NE(std::string::npos, std::string(io.error()).find("endpoint")) << io.error();
  o.s3_endpoint = "http://127.0.0.1:9";
  EXPECT_FALSE(io.connect("s3://bucket/p", o));
  EXPECT_NE(std::string::npos, std::string(io.error()).find("access key")) << io.error();
  EXPECT_FALSE(io.connect("s3://Bad/p", o));
}

TEST(S3StorageOffline, ContentLengthMustBeADecimalSizeThatFits) {
  unsigned long long size = 7;
  ASSERT_TRUE(s3_parse_size("0", size));
  EXPECT_EQ(0u, size);
  ASSERT_TRUE(s3_parse_size(" 18446744073709551615 ", size));
  EXPECT_EQ(18446744073709551615ULL, size);
  for (const char* bad : {"", " ", "-1", "+5", "12a", "0x10", "1 2", "18446744073709551616", "99999999999999999999"}) {
    size = 7;
    EXPECT_FALSE(s3_parse_size(bad, size)) << bad;
    EXPECT_EQ(7u, size) << bad;
  }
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
