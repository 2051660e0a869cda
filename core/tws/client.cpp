/*
 * Speaks the TWS API over one socket: it connects, sends requests and hands what comes back to the
 * streams waiting for it. A request registers its stream state under m_mutex before its bytes go
 * out, and one reader thread decodes frames and routes each message by request id, order id or
 * single slot to that state. Callers write from their own threads, one frame at a time under
 * m_write_mutex, which is taken before m_mutex when both are needed. States are looked up under
 * m_mutex, but the reader pushes to them after letting it go. Whichever side sees the connection
 * fail first calls close_all, which ends the registered streams with the first reason recorded.
 */
#include "core/tws/client.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <type_traits>

#include <fmt/format.h>

#include "core/tws/encode.hpp"
#include "core/tws/versions.hpp"

namespace ambrel::tws {

namespace {

using Clock = std::chrono::steady_clock;

// TWS closing the socket is what a refused client id or an untrusted address looks like
// from here; the connector's hint looks for "connection reset".
constexpr std::string_view peer_closed = "connection reset by peer: TWS closed the connection";
// The destructor and the read loop both give this reason, so it makes no difference to a consumer
// which of the two closes the streams first.
constexpr std::string_view released = "TWS API client released";

// Notices that report a condition without ending the request they name.
// Notices about a market-data line after which its ticks still come: part of the data is not
// subscribed (10090), or delayed data is shown instead (10167, a warning anyway).
bool is_market_data_warning(int code) { return code == 10090 || code == 10167; }

// TWS's word on its link to a market data farm: broken (2103), OK (2104), inactive but
// available on demand (2108), connecting (2119).
bool is_market_data_farm_notice(int code) { return code == 2103 || code == 2104 || code == 2108 || code == 2119; }

// A warning leaves the request it names running, and as a session notice it is not remembered for
// connect errors. The range is half open: 2100 and 2199 are warnings, 2200 is not. 10090 is
// missing here on purpose of routing: it spares a market-data line through is_market_data_warning,
// while for other requests it counts as an error.
bool is_warning(int code) {
    switch (code) {
        case 110:
        case 165:
        case 202:
        case 399:
        case 404:
        case 434:
        case 492:
        case 10167:
            return true;
        default:
            return code >= 2100 && code < 2200;
    }
}

// Decides when the stream from cancel_order is finished: on a cancelled status, or on one of three
// notices. Code 202 is not among them, so such a notice is passed on while the stream stays open
// for the status. The status comparison is exact and case-sensitive.
bool ends_cancel(const OrderEvent& event) {
    if (const auto* status = std::get_if<OrderStatus>(&event)) {
        return status->status == "Cancelled" || status->status == "ApiCancelled";
    }
    if (const auto* notice = std::get_if<Notice>(&event)) {
        return notice->code == 10147 || notice->code == 10148 || notice->code == 161;
    }
    return false;
}

// client_id_in_use searches for this wording, so the prefix and the colon after the code must stay
// in step with it.
std::string notice_text(const Notice& notice) { return fmt::format("TWS error {}: {}", notice.code, notice.message); }

constexpr int kClientIdInUse = 326;

// Order messages kept for the first order-update stream, from before it was opened.
constexpr std::size_t kOrderBacklog = 4096;

// More contract details than any real lookup gives: a list that long is a broken gateway.
constexpr std::size_t kMaxContractDetails = 10000;

// Removes the entry and returns its state, or a null pointer for an unknown id, so callers test
// the result. The caller holds m_mutex. Once an entry is taken, later messages with that id find
// nothing and are dropped.
template <class Map>
auto take(Map& map, int id) {
    typename Map::mapped_type found;
    if (auto it = map.find(id); it != map.end()) {
        found = std::move(it->second);
        map.erase(it);
    }
    return found;
}

// Copies the shared pointer out and leaves the entry in place, for messages that are followed by
// more. The copy keeps the state alive after m_mutex is released, even if another thread erases
// the entry meanwhile.
template <class Map>
auto find(const Map& map, int id) {
    auto it = map.find(id);
    return it == map.end() ? typename Map::mapped_type() : it->second;
}

// A slot is free again once its consumer let go of its stream, or, where `at_end`, once the
// stream has ended.
template <class T>
bool slot_free(const std::shared_ptr<StreamState<T>>& slot, bool at_end) {
    // With `at_end` false, a stream that has ended but is still held by its consumer keeps the
    // slot taken. With it true, the same stream gives the slot up.
    return !slot || slot->abandoned() || (at_end && slot->ended());
}

}  // namespace

Client::Client(TcpSocket socket, int client_id, ConnectOptions options)
    : m_socket(std::move(socket)), m_client_id(client_id), m_options(options), m_pacer(options.messages_per_second) {}

// For id in use, wait_ready's text ends in "(TWS error 326: ...)". The opening bracket and the
// colon are part of the search, so a code such as 3261 does not match.
bool client_id_in_use(const Error& connect_error) {
    // wait_ready names the notice TWS sent before it closed the connection.
    return connect_error.message().find(fmt::format("(TWS error {}: ", kClientIdInUse)) != std::string::npos;
}

// The order of steps matters. The handshake reads the socket on this thread, so the reader may
// start only after it; the reader must run before wait_ready, because dispatch sets the flags
// waited for there. When a later step fails, dropping `client` runs the destructor, which stops
// and joins the reader.
Result<std::shared_ptr<Client>> Client::connect(std::string_view address, int client_id, ConnectOptions options) {
    auto socket = TcpSocket::connect(address, Clock::now() + options.connect_timeout);
    if (!socket) return std::unexpected(socket.error());
    std::shared_ptr<Client> client(new Client(std::move(*socket), client_id, options));
    if (auto ok = client->handshake(address); !ok) return std::unexpected(ok.error());
    // The thread holds a raw pointer, not a shared one. A shared one would keep the client alive
    // from its own reader, and the destructor that ends the thread would not run.
    client->m_reader = std::thread([raw = client.get()] { raw->read_loop(); });
    if (auto ok = client->send(encode::start_api(client_id)); !ok) return std::unexpected(ok.error());
    if (auto ok = client->wait_ready(); !ok) return std::unexpected(ok.error());
    return client;
}

Client::~Client() {
    // Set before the shutdown, so that a reader woken by it finds the flag and reports a release
    // instead of a connection closed by TWS.
    m_releasing = true;
    m_socket.shutdown();
    // Ended before the join: a reader waiting for room in a full stream gives up at once.
    close_all(std::string(released));
    if (m_reader.joinable()) m_reader.join();
}

// Closes the connection with the caller's reason, unless one was recorded already. The reason is
// stored before the shutdown because the shutdown wakes the reader, which would otherwise record
// its own. The reader thread is not joined here; the destructor does that.
void Client::abort(std::string reason) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_closed) {
            m_closed = true;
            m_closed_reason = std::move(reason);
        }
    }
    m_socket.shutdown();
    // The empty reason is never used: m_closed is already set, so close_all ends the streams with
    // the stored one.
    close_all({});
}

Status Client::handshake(std::string_view address) {
    // A fresh connect_timeout, counted after the TCP connection is made. Sending the greeting and
    // waiting for the reply share it, so ignored messages in between do not extend it.
    const auto deadline = Clock::now() + m_options.connect_timeout;
    // The explicit length keeps the zero byte, which a plain string literal conversion would drop.
    // These four bytes go out ahead of the frame and are not part of it.
    std::string hello("API\0", 4);
    hello += frame(
        fmt::format("v{}..{}{}", version::min_client, version::max_client, m_options.pace_api ? " +PACEAPI" : ""));
    if (auto sent = m_socket.send_all(hello, deadline); !sent) {
        return std::unexpected(Error::io(fmt::format("{}: {}", peer_closed, sent.error().message())));
    }
    std::array<char, 4096> buffer{};
    for (;;) {
        // Frames already buffered are tried before the socket is read, since one read may bring
        // several. Bytes beyond the version reply stay in m_frames, and read_loop picks them up
        // from there.
        auto payload = m_frames.next();
        if (!payload) return std::unexpected(payload.error());
        if (*payload) {
            const auto fields = split_fields(**payload);
            // Like IB's clients, anything before the two-field version reply is ignored.
            if (fields.size() < 2) continue;
            const auto version = parse_int(fields[0]);
            // Tested before the range check, which would otherwise report the redirect as an
            // unsupported server version.
            if (version && *version == -1) {
                return std::unexpected(Error::io(fmt::format(
                    "TWS at {} redirected the connection to {}, which is not supported", address, fields[1])));
            }
            if (!version || *version < version::min_client || *version > version::max_client) {
                return std::unexpected(
                    Error::io(fmt::format("TWS at {} answered with server version \"{}\"; this client speaks {} to {}",
                                          address, fields[0], version::min_client, version::max_client)));
            }
            // Written before the reader thread starts, so that thread can read the version without
            // a lock. The encoders and decode depend on it for the layout of messages.
            m_server_version = static_cast<int>(*version);
            m_connection_time = std::string(fields[1]);
            return {};
        }
        auto got = m_socket.receive(buffer, deadline);
        if (!got) {
            return std::unexpected(Error::io(fmt::format("no version reply from TWS at {} within {} ms ({})", address,
                                                         m_options.connect_timeout.count(), got.error().message())));
        }
        if (*got == 0) {
            return std::unexpected(Error::io(fmt::format("{} during the handshake", peer_closed)));
        }
        m_frames.feed(std::string_view(buffer.data(), *got));
    }
}

// Waits until both the account list and the first order id have come, or the connection closes.
// Closing is checked first, so a close is reported as such even if both had arrived. A time-out
// names what is missing, for example "managedAccounts and nextValidId".
Status Client::wait_ready() {
    std::unique_lock lock(m_mutex);
    const bool ready = m_changed.wait_for(lock, m_options.ready_timeout,
                                          [&] { return m_closed || (m_have_accounts && m_have_order_id); });
    if (m_closed) {
        std::string text = fmt::format("{} during the handshake", peer_closed);
        // The general text serves only when TWS simply closed the socket; any more specific reason
        // replaces it. The last session notice that was not a warning is added in brackets, since
        // it often explains the close.
        if (m_closed_reason != peer_closed) text = m_closed_reason;
        if (m_last_session_notice) text += fmt::format(" ({})", notice_text(*m_last_session_notice));
        return std::unexpected(Error::io(std::move(text)));
    }
    if (!ready) {
        std::vector<std::string> missing;
        if (!m_have_accounts) missing.emplace_back("managedAccounts");
        if (!m_have_order_id) missing.emplace_back("nextValidId");
        return std::unexpected(Error::io(fmt::format("TWS did not send {} within {} ms of startApi",
                                                     fmt::join(missing, " and "), m_options.ready_timeout.count())));
    }
    return {};
}

bool Client::connected() const {
    std::lock_guard lock(m_mutex);
    return !m_closed;
}

std::optional<std::string> Client::closed_reason() const {
    std::lock_guard lock(m_mutex);
    if (!m_closed) return std::nullopt;
    return m_closed_reason;
}

// Takes the encoder's result as it is, so an encoding error comes back here as NotSent and callers
// need no check of their own. NotSent means that no byte went out; Unknown means that some may
// have, and repeating an order then could place it twice.
Status Client::send(Result<std::string> payload) {
    if (!payload) return std::unexpected(payload.error().delivered(Delivery::NotSent));
    std::string failure;
    {
        // Held through the pacing wait as well as the write. Frames therefore cannot mix on the
        // wire, and two senders cannot both use the same free place in the pacer. A slow write or
        // a long wait holds up the other senders.
        std::lock_guard lock(m_write_mutex);
        if (auto reason = closed_reason()) {
            return std::unexpected(Error::io(fmt::format("Not connected: {}", *reason)).delivered(Delivery::NotSent));
        }
        if (const auto wait = m_pacer.delay(Clock::now()); wait > Clock::duration::zero()) {
            std::this_thread::sleep_for(wait);
        }
        m_pacer.record(Clock::now());
        auto sent = m_socket.send_all(frame(*payload), Clock::now() + m_options.request_timeout);
        if (sent) return {};
        // Part of the frame may already be on the wire, and TWS would read the next message
        // as its rest: nothing more may be written on this connection.
        m_socket.shutdown();
        failure = fmt::format("sending to TWS failed: {}", sent.error().message());
    }
    // Called after the write lock is released. A sender that gets in before it still fails,
    // because the socket was shut down under that lock.
    close_all(failure);
    // Part of it may have reached TWS.
    return std::unexpected(Error::io(failure).delivered(Delivery::Unknown));
}

std::vector<std::string> Client::managed_accounts() const {
    std::lock_guard lock(m_mutex);
    return m_accounts;
}

Result<std::vector<std::string>> Client::req_managed_accounts() {
    std::size_t generation = 0;
    {
        // The generation is read before the request is sent. Read afterwards, it could already
        // include the answer, and the wait below would run to its time-out.
        std::lock_guard lock(m_mutex);
        generation = m_accounts_generation;
    }
    if (auto ok = send(encode::req_managed_accts()); !ok) return std::unexpected(ok.error());
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, m_options.request_timeout,
                       [&] { return m_closed || m_accounts_generation != generation; });
    // Checked before m_closed, so an answer that arrived just before the connection closed is
    // still returned. The counter is compared rather than the list, because an unchanged list is a
    // valid answer.
    if (m_accounts_generation != generation) return m_accounts;
    if (m_closed) return std::unexpected(Error::io(fmt::format("Not connected: {}", m_closed_reason)));
    return std::unexpected(Error::io("TWS did not answer the managed accounts request in time"));
}

// Returns the current id and moves on by one, atomically, so two threads cannot get the same one.
// With 12 stored, the caller gets 12 and 13 is left.
int Client::next_order_id() { return m_next_order_id.fetch_add(1); }

template <class T>
Result<Stream<T>> Client::open_request(RequestMap<T>& map, int id, Result<std::string> request, StreamBound bound) {
    if (!request) return std::unexpected(request.error());
    auto state = std::make_shared<StreamState<T>>(bound);
    {
        std::lock_guard lock(m_mutex);
        // Registered before sending, because the reader may receive the answer before send
        // returns. It also covers a close at this moment: either close_all finds the entry and
        // ends it, or send sees the closed connection and the entry is removed below.
        map[id] = state;
    }
    if (auto ok = send(std::move(request)); !ok) {
        std::lock_guard lock(m_mutex);
        map.erase(id);
        return std::unexpected(ok.error());
    }
    return Stream<T>(state, id);
}

// Ends the stream locally first, with no reason, so its consumer stops even if the cancel cannot
// be sent. The cancel goes out whether or not the id is still registered: an account summary, for
// instance, is removed at its end message and can still be cancelled.
template <class T>
Status Client::close_request(RequestMap<T>& map, int id, Result<std::string> cancel) {
    std::shared_ptr<StreamState<T>> state;
    {
        std::lock_guard lock(m_mutex);
        state = take(map, id);
    }
    if (state) state->end();
    return send(std::move(cancel));
}

// Drops the entry without telling TWS, for the lookups that get one answer or one list. An answer
// that comes after the time-out then finds no entry.
template <class T>
void Client::forget_request(RequestMap<T>& map, int id) {
    std::lock_guard lock(m_mutex);
    map.erase(id);
}

Result<Stream<AccountSummaryLine>> Client::req_account_summary(std::string_view group, std::string_view tags) {
    const int id = new_request_id();
    return open_request(m_summaries, id, encode::req_account_summary(id, group, tags));
}

Status Client::cancel_account_summary(int req_id) {
    return close_request(m_summaries, req_id, encode::cancel_account_summary(req_id));
}

template <class T>
void Client::push_pnl(RequestMap<T>& map, const T& update) {
    std::shared_ptr<StreamState<T>> state;
    {
        std::lock_guard lock(m_mutex);
        // Only the lookup is done under the lock. A push may wait for room in a full stream, and
        // waiting with m_mutex held would block every other request.
        state = find(map, update.reqId);
    }
    // A consumer that dropped its stream without cancelling is forgotten here.
    if (state && !state->push(update)) {
        std::lock_guard lock(m_mutex);
        map.erase(update.reqId);
    }
}

// For requests whose answers carry no id, so that only one of a kind can be outstanding. It waits
// up to request_timeout for the slot, then claims it under the same lock that found it free, so
// two callers cannot both take it. The sending that follows has a time limit of its own.
template <class T>
Result<Stream<T>> Client::open_slot(std::shared_ptr<StreamState<T>>& slot, bool free_at_end,
                                    Result<std::string> request) {
    auto state = std::make_shared<StreamState<T>>();
    const auto deadline = Clock::now() + m_options.request_timeout;
    {
        // The previous consumer may drop its stream without a word to us, so look again
        // now and then instead of waiting for a notification.
        std::unique_lock lock(m_mutex);
        while (!m_closed && !slot_free(slot, free_at_end)) {
            if (Clock::now() >= deadline) {
                return std::unexpected(Error::io("timed out waiting for an earlier request of the same kind")
                                           .delivered(Delivery::NotSent));
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (m_closed) {
            return std::unexpected(
                Error::io(fmt::format("Not connected: {}", m_closed_reason)).delivered(Delivery::NotSent));
        }
        slot = state;
    }
    if (auto ok = send(std::move(request)); !ok) {
        std::lock_guard lock(m_mutex);
        // The slot may have changed hands while the lock was released, through a cancel or
        // close_all followed by a new request. Only our own state is removed.
        if (slot == state) slot.reset();
        return std::unexpected(ok.error());
    }
    return Stream<T>(state);
}

// The slot is not freed by the end of the list: it stays taken until cancel_positions or until the
// consumer drops the stream. Open orders below are a single snapshot, so there the end is enough.
Result<Stream<Position>> Client::req_positions() { return open_slot(m_positions, false, encode::req_positions()); }

Status Client::cancel_positions() {
    auto sent = send(encode::cancel_positions());
    // Freed only after the cancel went out, so the next request cannot be cancelled by it.
    std::shared_ptr<StreamState<Position>> previous;
    {
        std::lock_guard lock(m_mutex);
        // The slot is given up even when the cancel could not be sent; the caller learns of that
        // from the returned status.
        previous = std::exchange(m_positions, nullptr);
    }
    if (previous) previous->end();
    m_changed.notify_all();
    return sent;
}

Result<Stream<OrderEvent>> Client::req_all_open_orders() {
    return open_slot(m_open_orders, true, encode::req_all_open_orders());
}

Stream<OrderEvent> Client::order_updates() {
    // Holds the backlog without waiting: the backlog is never longer than a stream's bound.
    static_assert(kOrderBacklog <= StreamBound{}.capacity);
    auto state = std::make_shared<StreamState<OrderEvent>>();
    // Held from replaying the backlog until the stream is registered. route_order_event files
    // events under the same lock, so an event lands either in the backlog or in the stream,
    // neither lost between them nor delivered twice.
    std::lock_guard lock(m_mutex);
    if (!m_order_streams_opened) {
        m_order_streams_opened = true;
        for (auto& event : m_order_backlog) state->push(std::move(event));
        m_order_backlog.clear();
    }
    // A first stream opened after the connection closed still gets the backlog, and then ends with
    // the reason for the close.
    if (m_closed) {
        state->end(m_closed_reason);
    } else {
        m_order_streams.push_back(state);
    }
    return Stream<OrderEvent>(state);
}

Result<Stream<Pnl>> Client::req_pnl(std::string_view account, std::string_view model_code) {
    const int id = new_request_id();
    // Each update carries the whole figure: one not read yet is replaced by the next.
    return open_request(m_pnls, id, encode::req_pnl(m_server_version, id, account, model_code),
                        StreamBound{1, Overflow::KeepLatest});
}

Status Client::cancel_pnl(int req_id) {
    return close_request(m_pnls, req_id, encode::cancel_pnl(m_server_version, req_id));
}

Result<Stream<PnlSingle>> Client::req_pnl_single(std::string_view account, std::string_view model_code, int con_id) {
    const int id = new_request_id();
    return open_request(m_pnl_singles, id, encode::req_pnl_single(m_server_version, id, account, model_code, con_id),
                        StreamBound{1, Overflow::KeepLatest});
}

Status Client::cancel_pnl_single(int req_id) {
    return close_request(m_pnl_singles, req_id, encode::cancel_pnl_single(m_server_version, req_id));
}

std::optional<Notice> Client::take_link_notice() {
    std::lock_guard lock(m_mutex);
    // Hands the notice over once: reading it clears it. Only the latest is kept, so of two link
    // notices between calls the first is lost.
    return std::exchange(m_link_notice, std::nullopt);
}

Status Client::req_market_data_type(int market_data_type) {
    return send(encode::req_market_data_type(market_data_type));
}

Result<Stream<MarketDataEvent>> Client::req_mkt_data(const Contract& contract, std::string_view generic_ticks) {
    const int id = new_request_id();
    return open_request(m_market_data, id, encode::req_mkt_data(m_server_version, id, contract, generic_ticks));
}

Status Client::cancel_mkt_data(int req_id) {
    return close_request(m_market_data, req_id, encode::cancel_mkt_data(req_id));
}

Status Client::place_order(int order_id, const Contract& contract, const Order& order) {
    return send(encode::place_order(m_server_version, order_id, contract, order));
}

// The stream carries status updates and notices for this order and ends at the first event that
// settles the cancel. An encoding error returns before anything is registered.
Result<Stream<OrderEvent>> Client::cancel_order(int order_id, std::string_view manual_cancel_time) {
    auto request = encode::cancel_order(m_server_version, order_id, manual_cancel_time);
    if (!request) return std::unexpected(request.error());
    auto state = std::make_shared<StreamState<OrderEvent>>();
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_cancels, [](const auto& entry) { return entry.second->abandoned(); });
        // Several cancels of one order may be open together, each with its own entry under the
        // same id. Registered before sending, as the answer may come at once.
        m_cancels.emplace(order_id, state);
    }
    if (auto ok = send(std::move(request)); !ok) {
        std::lock_guard lock(m_mutex);
        // Other callers may have entries under this order id, so the entry is found by its state
        // and not by id alone. The loop must stop after the erase, which invalidates `it`.
        for (auto it = m_cancels.find(order_id); it != m_cancels.end() && it->first == order_id; ++it) {
            if (it->second == state) {
                m_cancels.erase(it);
                break;
            }
        }
        return std::unexpected(ok.error());
    }
    return Stream<OrderEvent>(state, order_id);
}

Result<std::vector<ContractDescription>> Client::req_matching_symbols(std::string_view pattern) {
    const int id = new_request_id();
    auto stream = open_request(m_symbol_searches, id, encode::req_matching_symbols(m_server_version, id, pattern));
    if (!stream) return std::unexpected(stream.error());
    // The whole result arrives as one item, so one wait is enough. An answer is returned even
    // though the stream has ended right behind it; an ended stream without one carries the error
    // text.
    auto answer = stream->next_for(m_options.request_timeout);
    forget_request(m_symbol_searches, id);
    if (answer) return std::move(*answer);
    if (stream->ended()) return std::unexpected(Error::io(stream->end_reason()));
    return std::unexpected(Error::io("TWS did not answer the symbol search in time"));
}

Result<std::vector<ContractDetails>> Client::req_contract_details(const Contract& contract) {
    const int id = new_request_id();
    auto stream = open_request(m_details, id, encode::req_contract_details(m_server_version, id, contract));
    if (!stream) return std::unexpected(stream.error());
    std::vector<ContractDetails> records;
    // One deadline for the whole list, not for each record, so a steady trickle cannot keep the
    // caller here.
    const auto deadline = Clock::now() + m_options.request_timeout;
    while (auto record = stream->next_until(deadline)) {
        // Checked before adding: the 10000th record is accepted, and the 10001st makes the lookup
        // fail.
        if (records.size() == kMaxContractDetails) {
            forget_request(m_details, id);
            return std::unexpected(
                Error::io(fmt::format("TWS sent more than {} contract details for one lookup", kMaxContractDetails)));
        }
        records.push_back(std::move(*record));
    }
    forget_request(m_details, id);
    // The loop above stops both at the end of the list and at the deadline, and these checks tell
    // them apart. Not ended means a time-out, and the partial list is discarded. Ended with a
    // reason is an error. Ended without one is a complete list, which may be empty when TWS knows
    // no such contract.
    if (!stream->ended()) return std::unexpected(Error::io("TWS did not finish the contract details in time"));
    if (auto reason = stream->end_reason(); !reason.empty()) return std::unexpected(Error::io(std::move(reason)));
    return records;
}

void Client::read_loop() {
    std::array<char, 65536> buffer{};
    std::string reason;
    for (;;) {
        // Frames already received are used up before the next read, which may block with no
        // deadline. The first pass also handles what the handshake left in m_frames.
        auto payload = m_frames.next();
        if (!payload) {
            reason = payload.error().message();
            break;
        }
        if (*payload) {
            auto decoded = decode(**payload, m_server_version);
            if (decoded) {
                dispatch(std::move(decoded->message));
            } else {
                // A message that cannot be decoded costs only itself, since its frame still marks
                // where the next one starts. A framing error above ends the connection, because
                // that boundary is lost.
                ++m_decode_faults;
            }
            continue;
        }
        auto got = m_socket.receive(buffer);
        if (!got) {
            reason = fmt::format("connection lost: {}", got.error().message());
            break;
        }
        // Tested before the zero-byte case: the destructor's own shutdown also makes the read
        // return, and that must not be reported as TWS closing.
        if (m_releasing) {
            reason = released;
            break;
        }
        if (*got == 0) {
            reason = m_frames.pending() > 0 ? fmt::format("{} in the middle of a message", peer_closed)
                                            : std::string(peer_closed);
            break;
        }
        m_frames.feed(std::string_view(buffer.data(), *got));
    }
    // Writers must fail from now on, and TWS must see us gone even after a framing fault.
    m_socket.shutdown();
    close_all(std::move(reason));
}

// May run more than once and from several threads. The first reason stays, and a second call finds
// the maps and slots already emptied. Setting m_closed and emptying them under one lock means that
// a request registered later is refused by send or by open_slot.
void Client::close_all(std::string reason) {
    // Collected under the lock, ended after it: no stream lock is taken while ours is held.
    std::vector<std::function<void(const std::string&)>> enders;
    auto gather = [&](auto& map) {
        for (auto& [id, state] : map) enders.emplace_back([state](const std::string& why) { state->end(why); });
        map.clear();
    };
    std::string why;
    {
        std::lock_guard lock(m_mutex);
        if (!m_closed) {
            m_closed = true;
            m_closed_reason = std::move(reason);
        }
        why = m_closed_reason;
        gather(m_summaries);
        gather(m_pnls);
        gather(m_pnl_singles);
        gather(m_market_data);
        gather(m_symbol_searches);
        gather(m_details);
        gather(m_cancels);
        if (auto positions = std::exchange(m_positions, nullptr)) {
            enders.emplace_back([positions](const std::string& text) { positions->end(text); });
        }
        if (auto orders = std::exchange(m_open_orders, nullptr)) {
            enders.emplace_back([orders](const std::string& text) { orders->end(text); });
        }
        for (auto& state : m_order_streams) {
            enders.emplace_back([state](const std::string& text) { state->end(text); });
        }
        m_order_streams.clear();
    }
    // A consumer may act as soon as its stream ends. By now m_closed is set and the lock is free,
    // so it can call back into the client and get the closing reason.
    for (auto& end : enders) end(why);
    m_changed.notify_all();
}

// Runs on the reader thread, so messages are handled in the order they arrived and a push that
// waits for room holds up everything behind it. Messages that finish a request take its entry;
// those that are followed by more only look it up.
void Client::dispatch(Incoming message) {
    std::visit(
        [&](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, in::NextValidId>) {
                int current = m_next_order_id.load();
                // Raises the stored id and never lowers it. With 7 stored, a message saying 5
                // changes nothing and one saying 12 stores 12. A failed exchange reloads
                // `current`, so ids handed out meanwhile by next_order_id are taken into account.
                while (current < m.orderId && !m_next_order_id.compare_exchange_weak(current, m.orderId)) {
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_have_order_id = true;
                }
                m_changed.notify_all();
            } else if constexpr (std::is_same_v<M, in::ManagedAccounts>) {
                {
                    std::lock_guard lock(m_mutex);
                    m_accounts = std::move(m.accounts);
                    m_have_accounts = true;
                    ++m_accounts_generation;
                }
                m_changed.notify_all();
            } else if constexpr (std::is_same_v<M, in::AccountSummary>) {
                std::shared_ptr<StreamState<AccountSummaryLine>> state;
                {
                    std::lock_guard lock(m_mutex);
                    state = find(m_summaries, m.line.reqId);
                }
                // Copied before the line is moved into the stream, because the id is still needed
                // to erase the entry. The order messages below do the same, as the order in which
                // call arguments are evaluated is not fixed.
                const int id = m.line.reqId;
                if (state && !state->push(std::move(m.line))) {
                    std::lock_guard lock(m_mutex);
                    m_summaries.erase(id);
                }
            } else if constexpr (std::is_same_v<M, in::AccountSummaryEnd>) {
                std::shared_ptr<StreamState<AccountSummaryLine>> state;
                {
                    std::lock_guard lock(m_mutex);
                    state = take(m_summaries, m.reqId);
                }
                if (state) state->end();
            } else if constexpr (std::is_same_v<M, in::PositionData> || std::is_same_v<M, in::PositionEnd>) {
                std::shared_ptr<StreamState<Position>> state;
                {
                    std::lock_guard lock(m_mutex);
                    state = m_positions;
                }
                if (!state) return;
                if constexpr (std::is_same_v<M, in::PositionData>) {
                    state->push(std::move(m.position));
                } else {
                    // Ends the stream but leaves m_positions set, so positions sent later still go
                    // to this state and not to a newer request.
                    state->end();
                    m_changed.notify_all();
                }
            } else if constexpr (std::is_same_v<M, in::OpenOrderData>) {
                const int id = m.order.orderId;
                route_order_event(std::move(m.order), id);
            } else if constexpr (std::is_same_v<M, in::OrderStatusData>) {
                const int id = m.status.orderId;
                route_order_event(std::move(m.status), id);
            } else if constexpr (std::is_same_v<M, in::ExecDetails>) {
                const int id = m.execution.orderId;
                route_order_event(std::move(m.execution), id);
            } else if constexpr (std::is_same_v<M, in::CommissionReportData>) {
                // The report is passed with order id 0, which matches no cancel; it reaches the
                // order-update streams or the backlog.
                route_order_event(std::move(m.report), 0);
            } else if constexpr (std::is_same_v<M, in::OpenOrderEnd>) {
                std::shared_ptr<StreamState<OrderEvent>> state;
                {
                    std::lock_guard lock(m_mutex);
                    state = m_open_orders;
                }
                // The state stays in its slot, and slot_free counts it as free from now on. The
                // notification wakes a caller waiting in open_slot, which would otherwise look
                // again after up to 20 ms.
                if (state) state->end();
                m_changed.notify_all();
            } else if constexpr (std::is_same_v<M, in::PnlData>) {
                push_pnl(m_pnls, m.pnl);
            } else if constexpr (std::is_same_v<M, in::PnlSingleData>) {
                push_pnl(m_pnl_singles, m.pnl);
            } else if constexpr (std::is_same_v<M, in::SymbolSamples>) {
                std::shared_ptr<StreamState<std::vector<ContractDescription>>> state;
                {
                    std::lock_guard lock(m_mutex);
                    state = take(m_symbol_searches, m.reqId);
                }
                if (state) {
                    state->push(std::move(m.descriptions));
                    state->end();
                }
            } else if constexpr (std::is_same_v<M, in::ContractData>) {
                std::shared_ptr<StreamState<ContractDetails>> state;
                {
                    std::lock_guard lock(m_mutex);
                    state = find(m_details, m.reqId);
                }
                if (state) state->push(std::move(m.details));
            } else if constexpr (std::is_same_v<M, in::ContractDataEnd>) {
                std::shared_ptr<StreamState<ContractDetails>> state;
                {
                    std::lock_guard lock(m_mutex);
                    state = take(m_details, m.reqId);
                }
                if (state) state->end();
            } else if constexpr (std::is_same_v<M, in::ErrorData>) {
                route_notice(m.notice);
            } else if constexpr (std::is_same_v<M, TickPrice> || std::is_same_v<M, TickSize> ||
                                 std::is_same_v<M, TickString> || std::is_same_v<M, TickGeneric> ||
                                 std::is_same_v<M, MarketDataType> || std::is_same_v<M, TickReqParams>) {
                std::shared_ptr<StreamState<MarketDataEvent>> state;
                const int id = m.reqId;
                {
                    std::lock_guard lock(m_mutex);
                    state = find(m_market_data, id);
                }
                // A consumer that dropped its stream without cancelling is forgotten here.
                if (state && !state->push(std::forward<decltype(m)>(m))) {
                    std::lock_guard lock(m_mutex);
                    m_market_data.erase(id);
                }
            }
            // currentTime and unknown ids: nothing waits for them.
        },
        std::move(message));
}

// A negative id concerns the session; any other names a request or an order. Request maps are
// searched first, and an error ends the matching stream with its text, while a warning there is
// ignored except on market-data lines. A notice that matches no request goes on to the order
// routing if its id is low enough.
void Client::route_notice(const Notice& notice) {
    if (notice.id < 0) {
        std::vector<std::shared_ptr<StreamState<MarketDataEvent>>> lines;
        {
            std::lock_guard lock(m_mutex);
            // Kept for wait_ready, which adds it to the error when TWS closes the connection
            // during connect. Warnings are left out so that they do not replace the notice that
            // explains the close.
            if (!is_warning(notice.code)) m_last_session_notice = notice;
            if (notice.code >= 1100 && notice.code <= 1102) m_link_notice = notice;
            // The market data farm broken, connecting, inactive or back: every line hears it.
            if (is_market_data_farm_notice(notice.code)) {
                for (const auto& [id, state] : m_market_data) lines.push_back(state);
            }
        }
        for (const auto& state : lines) (void)state->push(notice);
        return;
    }
    // Built under the lock and run after it, because ending or pushing takes the stream's own lock
    // and a push may wait. It stays empty when a warning names a known request other than a
    // market-data line, and the notice then stops here.
    std::function<void()> ender;
    {
        std::lock_guard lock(m_mutex);
        const int id = notice.id;
        const bool warning = is_warning(notice.code);
        const std::string why = notice_text(notice);
        if (m_summaries.contains(id)) {
            if (!warning) ender = [s = take(m_summaries, id), why] { s->end(why); };
        } else if (m_pnls.contains(id)) {
            if (!warning) ender = [s = take(m_pnls, id), why] { s->end(why); };
        } else if (m_pnl_singles.contains(id)) {
            if (!warning) ender = [s = take(m_pnl_singles, id), why] { s->end(why); };
        } else if (m_market_data.contains(id)) {
            // The line hears what TWS says of it; one it will get nothing on ends with the words.
            const auto state =
                warning || is_market_data_warning(notice.code) ? find(m_market_data, id) : take(m_market_data, id);
            // Code 10090 leaves the line registered and is only pushed. Code 200 takes it out of
            // the map, pushes the notice and then ends the stream with "TWS error 200: ...", so
            // the consumer sees the notice itself before the end.
            ender = [state, notice, ends = !(warning || is_market_data_warning(notice.code)), why] {
                if (!state) return;
                (void)state->push(notice);
                if (ends) state->end(why);
            };
        } else if (m_symbol_searches.contains(id)) {
            if (!warning) ender = [s = take(m_symbol_searches, id), why] { s->end(why); };
        } else if (m_details.contains(id)) {
            // No security definition: the contract is unknown, which is an answer, not a failure.
            const std::string reason = notice.code == 200 ? std::string() : why;
            if (!warning) ender = [s = take(m_details, id), reason] { s->end(reason); };
        } else {
            // Does nothing, but is not empty, so the test below lets the notice through to the
            // order routing.
            ender = [] {};
        }
    }
    if (ender) {
        ender();
        // Ids from kFirstRequestId upward belong to requests. A late notice for a request already
        // forgotten is therefore not taken for one about an order.
        if (notice.id < kFirstRequestId) route_order_event(notice, notice.id);
    }
}

// Sends one order event to three kinds of listener. The open-orders snapshot gets everything but
// executions and commission reports, order-update streams get all events, and cancel streams get
// statuses and notices for their own order. The targets are copied under the lock and pushed to
// afterwards.
void Client::route_order_event(const OrderEvent& event, int order_id) {
    const bool snapshot_kind =
        !std::holds_alternative<Execution>(event) && !std::holds_alternative<CommissionReport>(event);
    const bool cancel_kind = std::holds_alternative<OrderStatus>(event) || std::holds_alternative<Notice>(event);
    const bool final_for_cancel = ends_cancel(event);
    std::vector<std::shared_ptr<StreamState<OrderEvent>>> targets;
    std::vector<std::shared_ptr<StreamState<OrderEvent>>> cancels;
    {
        std::lock_guard lock(m_mutex);
        if (snapshot_kind && !slot_free(m_open_orders, true)) targets.push_back(m_open_orders);
        std::erase_if(m_order_streams, [](const auto& state) { return state->abandoned(); });
        targets.insert(targets.end(), m_order_streams.begin(), m_order_streams.end());
        if (!m_order_streams_opened) {
            // When full, the oldest event makes room: with 4096 kept, the next one drops the
            // first. Nothing is added once a first order-update stream has been opened, even if
            // that stream is gone again.
            if (m_order_backlog.size() == kOrderBacklog) m_order_backlog.pop_front();
            m_order_backlog.push_back(event);
        }
        if (cancel_kind && order_id != 0) {
            auto [first, last] = m_cancels.equal_range(order_id);
            for (auto it = first; it != last; ++it) cancels.push_back(it->second);
            // The event that settles a cancel settles all open cancels of that order. Their
            // entries go now, while the copies in `cancels` keep the states alive for the last
            // push and the end below.
            if (final_for_cancel) m_cancels.erase(order_id);
        }
    }
    for (auto& state : targets) state->push(event);
    for (auto& state : cancels) {
        state->push(event);
        // Ended after the push, so the consumer can still read the event that decided the cancel.
        if (final_for_cancel) state->end();
    }
}

}  // namespace ambrel::tws
