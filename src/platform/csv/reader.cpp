/*
 * Cuts a byte stream into CSV records with a state machine that copies runs of plain text at a
 * time. next() drives it: it calls fill() when the buffer is used up, and its lambdas open fields,
 * append to them, spot boundaries and close the record. Text goes straight into the caller's
 * Record through field_. Buffer position, line count and after_cr_ live on between calls, since a
 * record may end anywhere in the buffer. The first fault is kept and makes every later next() fail
 * at once.
 */
#include "platform/csv/reader.hpp"

#include <cstring>

#include "platform/utf8.hpp"

namespace vostrel_core::csv {

Reader::Reader(fs::Fd fd, char delimiter, std::size_t field_limit)
    : fd_(std::move(fd)), delimiter_(delimiter), field_limit_(field_limit) {
    // special_ marks the bytes that stop a run of unquoted text. It is indexed by unsigned value
    // because char may be signed, and a byte such as 0xE9 would then give a negative index.
    for (unsigned char c : {static_cast<unsigned char>(delimiter), static_cast<unsigned char>('"'),
                            static_cast<unsigned char>('\n'), static_cast<unsigned char>('\r')})
        special_[c] = true;
}

// Replaces the used-up buffer with the next bytes. A failed read also sets eof_, so no further
// read is tried; next() tells failure from a plain end by looking at fault_.
bool Reader::fill() {
    // Must come before len_ is reset: after a first full buffer of 8192 bytes the next one starts
    // at offset 8192.
    offset_ += len_;
    pos_ = len_ = 0;
    if (eof_) return false;
    auto n = fs::read_some(fd_, buffer_, kBufferSize);
    if (!n.ok()) {
        fail(Fault::Kind::io, os_error_description(n.error().os_errno()));
        eof_ = true;
        return false;
    }
    len_ = *n;
    if (len_ == 0) eof_ = true;
    if (!started_) {
        started_ = true;
        // The byte-order mark can only be split across reads on a tiny
        // first read; real files deliver at least three bytes at once.
        if (len_ >= 3 && std::memcmp(buffer_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    }
    return len_ > 0;
}

Reader::Outcome Reader::fail(Fault::Kind kind, std::string description) {
    if (fault_.kind == Fault::Kind::none) fault_ = Fault{kind, std::move(description)};
    return Outcome::failed;
}

std::string Reader::where() const {
    return "record " + std::to_string(position_.record) + " (line " + std::to_string(position_.line) + ", byte " +
           std::to_string(position_.byte) + ")";
}

// Closes the current field; false when a kept field is not UTF-8.
bool Reader::end_field() {
    if (field_ && !utf8::is_valid(*field_)) {
        fail(Fault::Kind::utf8, where() + ": field " + std::to_string(fields_seen_) + " is not valid UTF-8");
        return false;
    }
    return true;
}

Reader::Outcome Reader::next(Record& out) {
    if (fault_.kind != Fault::Kind::none) return Outcome::failed;
    enum class State { record_start, field_start, unquoted, quoted, quote_in_quoted };
    State state = State::record_start;
    out.size = 0;
    fields_seen_ = 0;

    auto start_field = [&] {
        ++fields_seen_;
        if (fields_seen_ <= expected_) {
            // Strings of earlier records are reused and the vector never shrinks here. field_ is
            // set after the growth because emplace_back can move the strings.
            if (out.fields.size() < fields_seen_) out.fields.emplace_back();
            field_ = &out.fields[fields_seen_ - 1];
            field_->clear();
            out.size = fields_seen_;
        } else {
            field_ = nullptr;
        }
    };
    auto append = [&](const char* p, std::size_t n) -> bool {
        if (!field_) return true;
        // The subtraction cannot wrap because a stored field never exceeds the limit. With a limit
        // of 10 and 8 bytes stored, 2 more fit and 3 fail.
        if (n > field_limit_ - field_->size()) {
            fail(Fault::Kind::field_too_long, where() + ": field " + std::to_string(fields_seen_) + " exceeds " +
                                                  std::to_string(field_limit_) + " bytes");
            return false;
        }
        field_->append(p, n);
        return true;
    };
    auto finish_record = [&]() -> Outcome {
        if (!end_field()) return Outcome::failed;
        if (expected_ != SIZE_MAX && fields_seen_ != expected_)
            return fail(Fault::Kind::field_count, where() + ": found " + std::to_string(fields_seen_) +
                                                      " fields, expected " + std::to_string(expected_));
        out.position = position_;
        return Outcome::record;
    };
    // CRLF counts as one line: CR adds it and sets after_cr_, and the LF then adds none. Outside
    // quotes the record already ends at the CR, so the next call meets the LF as an empty line.
    auto line_break = [&](char c) {
        if (c == '\r') {
            ++line_;
            after_cr_ = true;
        } else {
            if (!after_cr_) ++line_;
            after_cr_ = false;
        }
    };

    // After a field: a delimiter starts the next one, a line break ends the
    // record, any other byte is no boundary.
    enum class Boundary { none, next_field, end_of_record, failed };
    auto boundary = [&](char c) {
        if (c == delimiter_) {
            if (!end_field()) return Boundary::failed;
            start_field();
            state = State::field_start;
            return Boundary::next_field;
        }
        if (c == '\n' || c == '\r') {
            line_break(c);
            return Boundary::end_of_record;
        }
        return Boundary::none;
    };

    for (;;) {
        if (pos_ == len_ && !fill()) {
            if (fault_.kind != Fault::Kind::none) return Outcome::failed;
            // No bytes since the last record means the end, on repeated calls too. A final "a,"
            // without a line break is still a record, of two fields with the second empty.
            if (state == State::record_start) return Outcome::end;
            return finish_record();  // the last record needs no line break
        }
        const char* p = buffer_ + pos_;
        const char* end = buffer_ + len_;
        switch (state) {
            case State::record_start: {
                char c = *p;
                if (c == '\n' || c == '\r') {  // empty line
                    line_break(c);
                    ++pos_;
                    continue;
                }
                after_cr_ = false;
                position_ = Position{++records_, line_, offset_ + pos_};
                start_field();
                state = State::field_start;
                continue;
            }
            case State::field_start:
                if (*p == '"') {
                    ++pos_;
                    state = State::quoted;
                    continue;
                }
                state = State::unquoted;
                [[fallthrough]];
            case State::unquoted: {
                const char* q = p;
                while (q < end && !special_[static_cast<unsigned char>(*q)]) ++q;
                if (!append(p, static_cast<std::size_t>(q - p))) return Outcome::failed;
                pos_ += static_cast<std::size_t>(q - p);
                if (q == end) continue;
                ++pos_;
                switch (boundary(*q)) {
                    case Boundary::next_field:
                        continue;
                    case Boundary::end_of_record:
                        return finish_record();
                    case Boundary::failed:
                        return Outcome::failed;
                    case Boundary::none:
                        break;
                }
                // A quotation mark inside an unquoted field is text.
                if (!append(q, 1)) return Outcome::failed;
                continue;
            }
            case State::quoted: {
                const char* q = p;
                while (q < end && *q != '"' && *q != '\n' && *q != '\r') ++q;
                // Inside quotes CR, x, LF are two line breaks. With no text between them the flag
                // must stay set, so that CRLF counts once.
                if (q > p) after_cr_ = false;
                if (!append(p, static_cast<std::size_t>(q - p))) return Outcome::failed;
                pos_ += static_cast<std::size_t>(q - p);
                if (q == end) continue;
                ++pos_;
                if (*q == '"') {
                    // This quote may close the field or be the first of a pair, and the byte that
                    // decides may lie in the next buffer, so the open question is kept as a state.
                    state = State::quote_in_quoted;
                } else {
                    line_break(*q);
                    if (!append(q, 1)) return Outcome::failed;
                }
                continue;
            }
            case State::quote_in_quoted: {
                char c = *p;
                ++pos_;
                if (c == '"') {
                    // One quote of the pair is stored: "a""b" becomes a"b.
                    if (!append(p, 1)) return Outcome::failed;
                    state = State::quoted;
                    continue;
                }
                switch (boundary(c)) {
                    case Boundary::next_field:
                        continue;
                    case Boundary::end_of_record:
                        return finish_record();
                    case Boundary::failed:
                        return Outcome::failed;
                    case Boundary::none:
                        break;
                }
                if (!append(p, 1)) return Outcome::failed;
                // Text after the closing quote joins the field, and later quotes are plain text:
                // "a"b"c" gives ab"c".
                state = State::unquoted;
                continue;
            }
        }
    }
}

}  // namespace vostrel_core::csv
