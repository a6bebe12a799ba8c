/*
 * Turns each storage operation into one or more signed HTTP requests and reads the few XML
 * elements it needs from the answers. The public methods build a request and pass it to send,
 * which retries passing failures and throws StorageRefused for a refusal, so they handle only the
 * statuses they can accept. Only the abort of a multipart upload goes around send. The methods are
 * const and keep their working state in locals, so calls share just the destination and the key.
 */
#include "object_storage/s3_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace tl::installer::publish {
namespace {

// Works in a single pass and never looks at its own output again, so &amp;lt; becomes &lt; and not
// a bare <. An ampersand that starts none of the listed entities is copied as it stands.
std::string decodeEntities(std::string text) {
    static const std::pair<std::string_view, char> entities[] = {
        {"&quot;", '"'}, {"&#34;", '"'}, {"&apos;", '\''}, {"&#39;", '\''},
        {"&lt;", '<'},   {"&gt;", '>'},  {"&amp;", '&'}};
    std::string decoded;
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        if (text[at] == '&') {
            for (const auto& [entity, character] : entities) {
                if (text.compare(at, entity.size(), entity) == 0) {
                    decoded += character;
                    at += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            decoded += text[at++];
    }
    return decoded;
}

// The text of the first <tag> in `xml` from `from` on; empty when there is none. S3's
// answers are flat enough that this is all a sync reads of them.
std::string element(const std::string& xml, const std::string& tag, std::size_t from = 0) {
    const std::string open = "<" + tag + ">";
    const auto start = xml.find(open, from);
    if (start == std::string::npos)
        return {};
    const auto end = xml.find("</" + tag + ">", start);
    if (end == std::string::npos)
        return {};
    return decodeEntities(xml.substr(start + open.size(), end - start - open.size()));
}

// Brings ETags to one form for comparing: "AB12" with its quotes becomes ab12. The size test keeps
// a lone quote character from counting as both the opening and the closing one.
std::string unquotedLower(std::string etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
        etag = etag.substr(1, etag.size() - 2);
    for (char& c : etag)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return etag;
}

std::vector<std::string> headerLines(const ObjectHeaders& headers) {
    return {"Content-Type: " + headers.contentType, "Cache-Control: " + headers.cacheControl};
}

bool isPassingFailure(long status) {
    return status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

// Makes at most five attempts, with pauses of 0.5, 1, 2 and 4 seconds between them, so a lasting
// outage costs 7.5 seconds of waiting. Other statuses, such as 403, are not retried, and an
// exception from sendAwsRequest passes straight through.
AwsResponse S3Client::send(AwsRequest request, const std::string& operation,
                           const std::string& key) const {
    AwsResponse response = sendAwsRequest(request, key_);
    // Object storage sheds load with 500, 503 "SlowDown" and the like, and expects the client
    // to come back a little later.
    auto pause = std::chrono::milliseconds(500);
    for (int retry = 0; retry < 4 && isPassingFailure(response.status); ++retry) {
        std::this_thread::sleep_for(pause);
        pause *= 2;
        response = sendAwsRequest(request, key_);
    }
    if (response.status >= 200 && response.status < 300 &&
        response.body.find("<Error>") == std::string::npos)
        return response;
    // S3 may answer 200 to a multipart completion and still report an error in the body.
    std::string message = operation + " of " + (key.empty() ? destination_.name() : key) +
                          " refused: HTTP " + std::to_string(response.status);
    // element gives an empty string when the body has no such tag, so an answer without S3's error
    // document still yields a message with the status alone.
    if (const auto code = element(response.body, "Code"); !code.empty())
        message += " " + code;
    if (const auto text = element(response.body, "Message"); !text.empty())
        message += " (" + text + ")";
    throw StorageRefused(message, response.status);
}

std::map<std::string, StoredObject> S3Client::list() const {
    std::map<std::string, StoredObject> objects;
    std::string token;
    do {
        std::string url = destination_.bucketUrl() + "?";
        // The parameters are written in the order of their names, which is the order AWS Signature
        // Version 4 signs a query in. The token is encoded because it may hold characters with a
        // meaning in a URL.
        if (!token.empty())
            url += "continuation-token=" + uriEncode(token, false) + "&";
        url += "list-type=2&prefix=" + uriEncode(destination_.prefix, false);
        const auto response = send({"GET", url, {}, {}, {}}, "listing", "");
        const std::string& xml = response.body;
        for (auto at = xml.find("<Contents>"); at != std::string::npos;
             at = xml.find("<Contents>", at + 1)) {
            const auto end = xml.find("</Contents>", at);
            const std::string entry = xml.substr(at, end == std::string::npos ? end : end - at);
            std::string key = element(entry, "Key");
            // Keys are returned without the prefix: below games/ the object games/blobs/ab is
            // listed as blobs/ab, the form put and remove expect.
            if (key.rfind(destination_.prefix, 0) != 0)
                continue;
            StoredObject object;
            // The leading zero turns a missing Size into 0 instead of an exception from stoull. It
            // does not change other values, as stoull reads base 10 here: 01234 is 1234.
            object.size = std::stoull("0" + element(entry, "Size"));
            object.etag = unquotedLower(element(entry, "ETag"));
            objects[key.substr(destination_.prefix.size())] = object;
        }
        // An empty token ends the loop, so the last page must leave none behind.
        token = element(xml, "IsTruncated") == "true" ? element(xml, "NextContinuationToken")
                                                      : std::string();
    } while (!token.empty());
    return objects;
}

void S3Client::put(const std::string& key, const std::string& bytes,
                   const ObjectHeaders& headers) const {
    send({"PUT", destination_.objectUrl(key), headerLines(headers), bytes, {}}, "upload", key);
}

void S3Client::putFile(const std::string& key, const std::filesystem::path& file,
                       std::uint64_t size, const ObjectHeaders& headers) const {
    send({"PUT", destination_.objectUrl(key), headerLines(headers), {}, FileRange{file, 0, size}},
         "upload", key);
}

// Runs in three steps: start the upload to get its ID, send the parts one after another, then
// complete it with the list of part numbers and ETags. partSize must be above zero, since the
// offset advances by it. A size of 25 with parts of 10 sends 10, 10 and 5 bytes as parts 1, 2 and
// 3.
void S3Client::putFileInParts(const std::string& key, const std::filesystem::path& file,
                              std::uint64_t size, std::uint64_t partSize,
                              const ObjectHeaders& headers,
                              const std::function<void(std::uint64_t)>& partDone) const {
    const std::string url = destination_.objectUrl(key);
    const auto created =
        send({"POST", url + "?uploads=", headerLines(headers), {}, {}}, "upload", key);
    const std::string uploadId = element(created.body, "UploadId");
    if (uploadId.empty())
        throw StorageRefused("upload of " + key + " refused: no UploadId in the answer",
                             created.status);
    const std::string upload = "uploadId=" + uriEncode(uploadId, false);
    // From here on an upload exists in the storage, so any failure, even one thrown by partDone,
    // has to abort it.
    try {
        std::string completion = "<CompleteMultipartUpload>";
        unsigned part = 1;
        for (std::uint64_t offset = 0; offset < size; offset += partSize, ++part) {
            const std::uint64_t length = std::min(partSize, size - offset);
            const auto sent = send({"PUT",
                                    url + "?partNumber=" + std::to_string(part) + "&" + upload,
                                    {},
                                    {},
                                    FileRange{file, offset, length}},
                                   "upload of part " + std::to_string(part), key);
            const auto etag = sent.headers.find("etag");
            if (etag == sent.headers.end())
                throw StorageRefused("upload of part " + std::to_string(part) + " of " + key +
                                         " refused: no ETag in the answer",
                                     sent.status);
            // The ETag goes back exactly as the answer gave it, without the unquoting and
            // lower-casing that list() applies.
            completion += "<Part><PartNumber>" + std::to_string(part) + "</PartNumber><ETag>" +
                          etag->second + "</ETag></Part>";
            if (partDone)
                partDone(length);
        }
        completion += "</CompleteMultipartUpload>";
        send({"POST", url + "?" + upload, {"Content-Type: application/xml"}, completion, {}},
             "completion of the upload", key);
    } catch (...) {
        // Calls sendAwsRequest directly, so a refused abort is neither retried nor thrown. Once
        // the inner handler has ended, the bare throw below rethrows the failure that led here,
        // not one from the abort.
        try {
            sendAwsRequest({"DELETE", url + "?" + upload, {}, {}, {}}, key_);
        } catch (...) {
            // the first failure is the one to report; storage expires abandoned uploads
        }
        throw;
    }
}

void S3Client::remove(const std::string& key) const {
    try {
        send({"DELETE", destination_.objectUrl(key), {}, {}, {}}, "deletion", key);
    } catch (const StorageRefused& refused) {
        if (refused.status() != 404)
            throw;
    }
}

void S3Client::createBucket(Access access) const {
    std::vector<std::string> headers;
    // A private bucket is requested without any ACL header, which leaves the storage's default in
    // force.
    if (access == Access::PublicRead)
        headers.push_back("x-amz-acl: public-read");
    try {
        send({"PUT", destination_.bucketUrl(), headers, {}, {}}, "creation", "");
    } catch (const StorageRefused& refused) {
        if (refused.status() != 409)
            throw;
    }
}

}  // namespace tl::installer::publish
