/*
 * Decides from Accept-Encoding whether an answer may be sent gzipped, and packs it with zlib in
 * one pass in memory. maybe_compress ties the steps together: the size test comes first as the
 * cheapest, then accepts_gzip, then gzip, and the response stays untouched if one of them says no.
 */
#include "tools/dxsim/compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ambrel::dxsim {

namespace {

// The q value of one Accept-Encoding item ("gzip;q=0.5" -> 0.5); 1 when not given.
double quality(std::string_view params) {
    // Parameters other than q are skipped, and the first q found decides.
    while (!params.empty()) {
        const auto semi = params.find(';');
        const std::string_view p = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
        if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
            double q = 0.0;
            const auto [end, ec] = std::from_chars(p.data() + 2, p.data() + p.size(), q);
            // An unreadable q counts as 0, which refuses the coding.
            return ec == std::errc{} ? q : 0.0;
        }
    }
    return 1.0;
}

}  // namespace

bool accepts_gzip(const HttpRequest& request) {
    const auto header = header_value(request, "Accept-Encoding");
    if (!header) return false;
    std::string_view rest = *header;
    // Kept until the end because a gzip item further on overrides the star: "*, gzip;q=0" gives
    // false.
    bool star = false;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const auto semi = item.find(';');
        const std::string_view coding = trim(item.substr(0, semi));
        const double q = quality(semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1));
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) return q > 0.0;
        if (coding == "*") star = q > 0.0;
    }
    return star;
}

std::optional<std::string> gzip(std::string_view text) {
    z_stream z{};
    // 15 window bits + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateBound needs the initialised stream. A buffer of at least that size lets a single
    // deflate call with Z_FINISH complete.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto written = z.total_out;
    deflateEnd(&z);
    // Z_STREAM_END alone means that the trailer was written; with another code the output is
    // incomplete.
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
}

void maybe_compress(const HttpRequest& request, HttpResponse& response, std::size_t min_bytes) {
    if (response.body.size() < min_bytes || !accepts_gzip(request)) return;
    auto packed = gzip(response.body);
    if (!packed) return;
    // Body and Content-Encoding change together, after packing has succeeded, so a plain body is
    // not labelled gzip.
    response.body = std::move(*packed);
    response.headers.emplace_back("Content-Encoding", "gzip");
    response.headers.emplace_back("Vary", "Accept-Encoding");
}

}  // namespace ambrel::dxsim
