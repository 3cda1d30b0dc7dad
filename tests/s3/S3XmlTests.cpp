#include "QuillmereProtocols/S3/S3Xml.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::s3;

TEST(S3XmlTest, ReadsAListingPage) {
    const auto r = parseListObjects(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>b</Name><Prefix>a/</Prefix><KeyCount>3</KeyCount><MaxKeys>1000</MaxKeys>
  <IsTruncated>true</IsTruncated><NextContinuationToken>a/z &amp; more</NextContinuationToken>
  <Contents><Key>a/</Key><LastModified>2024-05-01T10:00:00.000Z</LastModified><ETag>&quot;d41d&quot;</ETag><Size>0</Size></Contents>
  <Contents><Key>a/x.txt</Key><LastModified>2024-05-01T10:00:01.500Z</LastModified><ETag>"abc"</ETag><Size>12</Size></Contents>
  <Contents><ETag>"nokey"</ETag><Size>x</Size></Contents>
  <CommonPrefixes><Prefix>a/b/</Prefix></CommonPrefixes>
  <CommonPrefixes></CommonPrefixes>
</ListBucketResult>)");
    ASSERT_EQ(r.contents.size(), 3u);
    EXPECT_EQ(r.contents[0].key, "a/");
    EXPECT_EQ(r.contents[0].etag, "\"d41d\"");
    EXPECT_EQ(r.contents[1].size, 12);
    EXPECT_EQ(r.contents[1].lastModified, iso8601::parse("2024-05-01T10:00:01.500Z"));
    EXPECT_FALSE(r.contents[2].key);
    EXPECT_FALSE(r.contents[2].size);
    EXPECT_EQ(r.commonPrefixes, std::vector<std::string>{"a/b/"});
    EXPECT_EQ(r.isTruncated, true);
    EXPECT_EQ(r.nextContinuationToken, "a/z & more");

    const auto bare = parseListObjects("<ListBucketResult><Name>b</Name></ListBucketResult>");
    EXPECT_TRUE(bare.contents.empty());
    EXPECT_FALSE(bare.isTruncated);
    EXPECT_FALSE(bare.nextContinuationToken);
}

TEST(S3XmlTest, ReadsVersionsAndSkipsDeleteMarkers) {
    const auto r = parseListVersions(R"(<ListVersionsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <IsTruncated>false</IsTruncated>
  <Version><Key>a.txt</Key><VersionId>v2</VersionId><IsLatest>true</IsLatest>
    <LastModified>2024-05-02T00:00:00Z</LastModified><ETag>"2"</ETag><Size>5</Size></Version>
  <DeleteMarker><Key>a.txt</Key><VersionId>dm</VersionId><IsLatest>false</IsLatest></DeleteMarker>
  <Version><Key>a.txt</Key><VersionId>v1</VersionId><Size>3</Size></Version>
</ListVersionsResult>)");
    ASSERT_EQ(r.versions.size(), 2u);
    EXPECT_EQ(r.versions[0].versionId, "v2");
    EXPECT_EQ(r.versions[0].isLatest, true);
    EXPECT_EQ(r.versions[0].size, 5);
    EXPECT_EQ(r.versions[1].versionId, "v1");
    EXPECT_FALSE(r.versions[1].isLatest);
    EXPECT_FALSE(r.versions[1].lastModified);
}

TEST(S3XmlTest, ReadsErrorsAndMultipartReplies) {
    const auto e = parseError(R"(<?xml version="1.0"?><Error><Code>PermanentRedirect</Code>
<Message>Use the right endpoint.</Message><Region>eu-west-1</Region><RequestId>r1</RequestId></Error>)");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "PermanentRedirect");
    EXPECT_EQ(e->message, "Use the right endpoint.");
    EXPECT_EQ(e->region, "eu-west-1");
    EXPECT_EQ(e->requestId, "r1");
    for (const char* notAnError : {"", "hello", "<ListBucketResult/>", "<Error><Code>", "<Errors/>"}) {
        EXPECT_FALSE(parseError(notAnError)) << notAnError;
    }

    EXPECT_EQ(parseInitiateMultipartUpload(
                  "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>u-1</UploadId>"
                  "</InitiateMultipartUploadResult>"),
              "u-1");
    EXPECT_FALSE(parseInitiateMultipartUpload("<InitiateMultipartUploadResult/>"));
    EXPECT_EQ(parseCompleteMultipartUpload("<CompleteMultipartUploadResult><ETag>\"x-2\"</ETag>"
                                           "</CompleteMultipartUploadResult>"),
              "\"x-2\"");
    // radosgw answers with an empty ETag.
    EXPECT_FALSE(parseCompleteMultipartUpload("<CompleteMultipartUploadResult><ETag></ETag>"
                                              "</CompleteMultipartUploadResult>"));
    EXPECT_EQ(parseCopyObject("<CopyObjectResult><ETag>abc</ETag></CopyObjectResult>"), "abc");
    const auto copied = parseCopyObjectResult(
        "<CopyObjectResult><LastModified>2026-12-16T22:38:53.526Z</LastModified><ETag></ETag></CopyObjectResult>");
    EXPECT_FALSE(copied.etag);
    EXPECT_EQ(copied.lastModified, iso8601::parse("2026-12-16T22:38:53.526Z"));

    // Uploads without a key or an ID are left out; the initiator and start are optional.
    const auto uploads = parseListMultipartUploads(
        "<ListMultipartUploadsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket>"
        "<Upload><Key>k</Key><UploadId>2~a</UploadId><Initiator><ID>me</ID></Initiator><Owner><ID>owner</ID></Owner>"
        "<Initiated>2026-12-16T22:38:59.520Z</Initiated></Upload>"
        "<Upload><Key>k2</Key><UploadId>2~b</UploadId></Upload><Upload><Key>k3</Key></Upload>"
        "<Upload><Key>k4</Key><UploadId></UploadId></Upload></ListMultipartUploadsResult>");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].key, "k");
    EXPECT_EQ(uploads[0].uploadId, "2~a");
    EXPECT_EQ(uploads[0].initiatorId, "me");
    EXPECT_EQ(uploads[0].initiated, iso8601::parse("2026-12-16T22:38:59.520Z"));
    EXPECT_EQ(uploads[1].key, "k2");
    EXPECT_FALSE(uploads[1].initiatorId || uploads[1].initiated);
    EXPECT_THROW(parseListMultipartUploads("<ListBucketResult/>"), XmlError);
}

TEST(S3XmlTest, RefusesMalformedDocumentsAndEntityDeclarations) {
    const char* bad[] = {
        "",
        "not xml",
        "<ListBucketResult><Contents></ListBucketResult>",
        "<ListVersionsResult/>",  // the wrong document for a listing
        // Entity expansion ("billion laughs") and external entities are refused before expansion.
        R"(<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">
<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;">]><ListBucketResult><Name>&c;</Name></ListBucketResult>)",
        R"(<?xml version="1.0"?><!DOCTYPE l [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<ListBucketResult><Name>&x;</Name></ListBucketResult>)",
    };
    for (const char* doc : bad) EXPECT_THROW(parseListObjects(doc), XmlError) << doc;
    EXPECT_FALSE(
        parseError(R"(<!DOCTYPE Error [<!ENTITY x SYSTEM "file:///etc/passwd">]><Error><Code>&x;</Code></Error>)"));
}

TEST(S3XmlTest, BuildsTheCompletionBodyWithEscapedETags) {
    const std::string body = completeMultipartUploadBody({{1, "\"a1\""}, {2, "\"b<2>\""}});
    EXPECT_NE(body.find("<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"),
              std::string::npos);
    EXPECT_NE(body.find("<Part><PartNumber>1</PartNumber><ETag>\"a1\"</ETag></Part>"), std::string::npos);
    EXPECT_NE(body.find("<Part><PartNumber>2</PartNumber><ETag>\"b&lt;2&gt;\"</ETag></Part>"), std::string::npos);
    EXPECT_LT(body.find("<PartNumber>1"), body.find("<PartNumber>2"));
}
