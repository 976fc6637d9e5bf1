// Module _corefuzz: entry points to the byte-level decoders of every family,
// for the fuzz tests of the suite (nothing in the package uses it). Each takes
// the bytes as they would arrive and gives back what the decoder made of them
// as plain values, every view copied out, so that a read past a buffer shows
// under AddressSanitizer; None where the decoder refuses the input with its
// own error. Any other C++ exception reaches the test as a RuntimeError.
#include "pyhelp.hpp"

#include "_Mirtane/core/codec.hpp"
#include "_Pelvane/ifm/core/ifm_usb_owed.hpp"
#include "_Pelvane/iq2/core/iq2_late.hpp"
#include "_Pelvane/iq2/core/iq2_telegram.hpp"
#include "_Pelvane/tmg/core/tmg_answers_due.hpp"
#include "_Pelvane/tmg/core/tmg_ds_image.hpp"
#include "_Pelvane/tmg/core/tmg_pd.hpp"
#include "_Pelvane/tmg/core/tmg_telegram.hpp"
#include "_Pelvane/turck/core/turck_frame.hpp"
#include "_PelvaneBase/core/ds_content.hpp"
#include "_PelvaneBase/core/page1.hpp"

#include <string>
#include <vector>

using namespace brevant;

namespace {

using View = std::span<const std::uint8_t>;

View view_of(const std::string &s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}
py::bytes out(View v) { return py::bytes(reinterpret_cast<const char *>(v.data()), v.size()); }
py::bytes out(const std::vector<std::uint8_t> &v) { return out(View(v)); }
template <typename T>
py::object opt(const std::optional<T> &v) {
    return v ? py::cast(*v) : py::none();
}

// Runs a decoder; its own refusal `Refusal` gives None.
template <typename Refusal, typename F>
py::object refused_as_none(F decode) {
    try {
        return decode();
    } catch (const Refusal &) {
        return py::none();
    }
}

py::object ds_content(const std::string &content, bool big) {
    auto d = core::decode_ds_content(view_of(content),
                                     big ? core::byte_order::big : core::byte_order::little);
    py::list entries;
    for (auto &e : d.entries) entries.append(py::make_tuple(e.index, e.subindex, out(e.data)));
    return py::make_tuple(entries, d.error ? py::cast(d.error->end) : py::none());
}

py::object page1_fields(long long value, const std::string &octets) {
    auto pd = core::page1::decode_pd_length(value);
    auto ct = core::page1::decode_cycle_time(value);
    return py::make_tuple(pd.type, pd.byte_length, pd.bit_length, pd.sio, ct.text,
                          core::page1::decode_iol_revision(value),
                          opt(core::page1::read_be(view_of(octets))));
}

py::object tmg_reply(const std::string &telegram, const std::string &accepted, bool perPort) {
    auto c = tmg::check_reply(view_of(telegram), view_of(accepted), perPort);
    std::optional<std::uint8_t> port;
    if (telegram.size() > 4) port = static_cast<std::uint8_t>(telegram[4]);
    View conf = telegram.size() > 3 ? view_of(telegram).subspan(3) : View();
    auto e = tmg::classify_error_reply(conf, port);
    return py::make_tuple(static_cast<int>(c.fault), c.received, c.expected, c.accepted, c.code,
                          c.has_port, c.port, c.rest, static_cast<int>(e.kind), e.master_code,
                          e.iolink_code);
}

py::object tmg_payloads(const std::string &payload) {
    View p = view_of(payload);
    auto mode = tmg::decode_mode_reply(p);
    auto cfg = tmg::decode_config_reply(p);
    auto pin = tmg::decode_pin_mode_reply(p);
    auto isdu = tmg::decode_isdu_read_reply(p);
    auto chunk = tmg::decode_ds_chunk(p);
    return py::make_tuple(
        py::make_tuple(opt(mode.raw_mode), opt(mode.cycle_time), mode.vid, out(mode.did)),
        cfg ? py::object(py::make_tuple(cfg->mode, cfg->vid, cfg->did, cfg->in_bytes,
                                        cfg->out_bytes))
            : py::none(),
        pin ? py::object(py::make_tuple(pin->detail, pin->mode)) : py::none(),
        isdu ? py::object(out(*isdu)) : py::none(), opt(tmg::decode_ds_write_start(p)),
        py::make_tuple(static_cast<int>(chunk.state), chunk.number, chunk.final, chunk.size,
                       chunk.carried, out(chunk.data)));
}

py::object tmg_ds_image(const std::string &image, bool v3) {
    auto d = tmg::parse_ds_image(view_of(image), v3);
    return py::make_tuple(static_cast<int>(d.state), d.have, d.size_field, d.id.chksum, d.id.vid,
                          d.id.did, out(d.content));
}

py::object tmg_pd(const std::string &payload, bool trailing, bool needStatus) {
    View p = view_of(payload);
    auto single = tmg::pd::single_channel(p, trailing);
    py::object blocks = refused_as_none<tmg::pd::FormatError>([&] {
        py::list l;
        for (auto &b : tmg::pd::all_channels(p, trailing, needStatus))
            l.append(py::make_tuple(out(b.data), opt(b.status)));
        return py::object(l);
    });
    py::object start = refused_as_none<tmg::pd::FormatError>([&] {
        auto s = tmg::pd::start_reply(p);
        return py::object(py::make_tuple(s.status, opt(s.steps)));
    });
    py::object sample = refused_as_none<tmg::pd::FormatError>(
        [&] { return py::object(out(tmg::pd::usb_stream_sample(p))); });
    return py::make_tuple(out(single.data), opt(single.status), blocks, start, sample,
                          tmg::pd::is_stop_reply(p));
}

py::object iq2_answer(const std::string &answer, int channel, int command) {
    View a = view_of(answer);
    py::object data = refused_as_none<iq2::TelegramError>([&] {
        return py::object(out(iq2::check_answer(a, static_cast<std::uint8_t>(channel),
                                                static_cast<std::uint8_t>(command))));
    });
    py::object isdu = refused_as_none<iq2::TelegramError>([&] {
        auto r = iq2::isdu_result(a);
        return py::object(py::make_tuple(r.code, out(r.value)));
    });
    py::object status = refused_as_none<iq2::TelegramError>([&] {
        auto s = iq2::decode_status(iq2::status_octet(a));
        return py::object(py::make_tuple(s.state, s.pdInInvalid, s.event));
    });
    return py::make_tuple(data, isdu, status);
}

// The late answers owed of `keys`, settled by what waited (`waiting`), then
// `answer` sorted for a request of `key`: what is left of the waiting input,
// whether the answer is the request's own, and how many are still owed.
py::object iq2_late(const std::string &waiting, py::list keys, const std::string &answer,
                    int key) {
    iq2::LateAnswers late;
    for (auto k : keys) late.owe(k.cast<int>(), 1, 1.0);
    std::string carry = late.settle_all(waiting);
    bool own = late.own(view_of(answer), key);
    return py::make_tuple(py::bytes(carry), own, late.size());
}

// The times until which the answers due after one exchange of an ISDU read
// are awaited: its copies went out at `sent`, it ended at `ended` (`how`: 0
// answered, 1 given up, 2 interrupted; `unsure`: its answer may have been an
// earlier request's), each receive waiting `patience`.
py::object tmg_due(py::list sent, double ended, double patience, int how, bool unsure) {
    tmg::exchange_end end;
    end.how = static_cast<tmg::exchange_end::outcome>(how);
    for (auto t : sent) end.sent.push_back(t.cast<double>());
    end.ended = ended;
    end.patience = patience;
    end.answer_unsure = unsure;
    tmg::due_answers dues;
    tmg::note_due(dues, {tmg::code::isdu_read, 0, 8}, end);
    py::list until;
    for (const auto &d : dues) until.append(d.until);
    return until;
}

// What the replies still owed on an ifm USB line take away of `input`: one
// owed reply per entry of `rests` (0 a whole reply, else the octets still to
// come of one begun). Gives the whole frames taken, what stays of the input
// and the number of replies still owed.
py::object ifm_usb_owed(py::list rests, std::string input, std::uint64_t maxLength) {
    ifm::OwedReplies owed;
    for (auto r : rests) owed.push_back({1.0, r.cast<std::uint64_t>()});
    std::size_t taken = ifm::settle_owed(owed, input, maxLength);
    return py::make_tuple(taken, py::bytes(input), owed.size());
}

py::object turck_reply(const std::string &reply, int service, bool hasGom) {
    View r = view_of(reply);
    py::object payload = refused_as_none<turck::FrameError>([&] {
        return py::object(out(turck::check_reply(r, static_cast<std::uint8_t>(service), hasGom)));
    });
    py::object isdu = refused_as_none<turck::FrameError>([&] {
        auto i = turck::isdu_result(r);
        return py::object(py::make_tuple(i.present, out(i.value), i.port, i.index, i.subIdx));
    });
    py::object discover = refused_as_none<turck::FrameError>([&] {
        auto d = turck::decode_discover(r);
        return py::object(
            py::make_tuple(d.ip, d.mac, out(d.productName), out(d.name), d.requestId));
    });
    return py::make_tuple(payload, isdu, discover, out(turck::text_field(r)),
                          turck::decode_ip(r));
}

py::object sim_item(const std::string &value, long long varBits, long long offs, long long len,
                    const std::string &src) {
    auto cut = core::cut_item(view_of(value), varBits, offs, len);
    core::item_place place{offs, len};
    std::span<const std::uint8_t> base = view_of(value);
    auto merged = core::merge_items(base, varBits, std::span(&place, 1), view_of(src), false);
    return py::make_tuple(cut ? py::object(out(*cut)) : py::none(),
                          merged ? py::object(out(*merged)) : py::none());
}

}  // namespace

BREVANT_MODULE(_corefuzz, m) {
    m.doc() = "Entry points to the byte-level decoders, for the fuzz tests.";
    using py::arg;
    m.def("ds_content", &ds_content, arg("content"), arg("big"));
    m.def("page1_fields", &page1_fields, arg("value"), arg("octets"));
    m.def("tmg_reply", &tmg_reply, arg("telegram"), arg("accepted"), arg("perPort"));
    m.def("tmg_payloads", &tmg_payloads, arg("payload"));
    m.def("tmg_ds_image", &tmg_ds_image, arg("image"), arg("v3"));
    m.def("tmg_pd", &tmg_pd, arg("payload"), arg("trailing"), arg("needStatus"));
    m.def("iq2_answer", &iq2_answer, arg("answer"), arg("channel"), arg("command"));
    m.def("iq2_late", &iq2_late, arg("waiting"), arg("keys"), arg("answer"), arg("key"));
    m.def("tmg_due", &tmg_due, arg("sent"), arg("ended"), arg("patience"), arg("how"),
          arg("unsure"));
    m.def("ifm_usb_owed", &ifm_usb_owed, arg("rests"), arg("input"), arg("maxLength"));
    m.def("turck_reply", &turck_reply, arg("reply"), arg("service"), arg("hasGom"));
    m.def("sim_item", &sim_item, arg("value"), arg("varBits"), arg("offs"), arg("len"),
          arg("src"));
}
