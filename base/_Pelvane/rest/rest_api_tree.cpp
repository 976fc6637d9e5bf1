// The API description of a REST interface, as the command sets read it: the
// primitives on addresses, references and field lines, and the listing of the
// description's paths (getTree, getTreeInfo, getTreeTags and the filtered
// listing behind the help).
#include "rest_commands.hpp"

namespace brevant::pelvane::restcmd {

namespace {
const auto none = py::none();
}  // namespace

// ---------------------------------------------------------------------------
// Primitives

// The path template under which the description lists `adr` in the scope the
// flags select; the REST base itself is left out, its last "/" kept. The
// scope is built with unreserved stand-ins, which the path builders keep as
// they are, and the description's placeholders ("{portNumber}", ...) put in
// their place afterwards.
O getHelpAdr(O adr, O port, O masterNumber, O device) {
    O p = is_true(port) ? O(py::str("~portNumber~")) : O(none);
    O m = (is_true(masterNumber) || !p.is_none()) ? O(py::str("~masterNumber~")) : O(none);
    O d = is_true(device) ? O(py::str("~deviceAlias~")) : O(none);
    O scope = getAdr(p, m, d, py::str(""), none);
    for (const char *name : {"portNumber", "masterNumber", "deviceAlias"})
        scope = scope.attr("replace"_n)(py::str("~") + py::str(name) + py::str("~"),
                                        py::str("{") + py::str(name) + py::str("}"));
    // The address after the scope as getAdr puts it there.
    if (adr.is_none()) adr = py::str("");
    if (is_true(adr.attr("startswith"_n)("/"))) adr = adr[py::slice(1, std::nullopt, std::nullopt)];
    O full = scope + adr;
    py::ssize_t cut = py::len(global("RestMasterDriver").attr("_getBaseAdr"_n)()) - 1;
    return full[py::slice(cut, std::nullopt, std::nullopt)];
}

// An address that ends in an operation ("get", "set", "post", "delete"):
// the address without it and the operation, "set" read as "post".
O isAdrSpec(O adr) {
    O last = adr.attr("rsplit"_n)("/", 1)[py::int_(-1)];
    py::ssize_t n = py::len(adr);
    for (const char *op : {"get", "set", "post", "delete"}) {
        if (n < 5 || !last.equal(py::str(op))) continue;
        py::ssize_t keep = std::max<py::ssize_t>(0, n - py::len(last) - 1);
        O spec = op[0] == 's' ? O(py::str("post")) : last;
        return py::make_tuple(adr[py::slice(0, keep, 1)], spec);
    }
    return py::make_tuple(adr, none);
}

// A local reference "#/a/b": the value under b of the value under a, and the
// last piece between grave accents as the name it is shown with.
O getTreeRef(O yaml, O ref) {
    py::list pieces = ref.attr("split"_n)("/");
    if (pieces.size() < 2) raise(PyExc_KeyError, ref);
    O value = yaml;
    for (size_t i = 1; i < pieces.size(); ++i) {
        O piece = pieces[i];
        value = value[piece];
    }
    return py::make_tuple(value, py::str("`") + text(pieces[pieces.size() - 1]) + py::str("`"));
}

O getTypeName(O adef) {
    O type = adef[py::str("type")];
    if (type.equal(py::str("string")) && is_true(member(adef, "enum")))
        return py::str("enum_") + type;
    return type;
}

bool is_annot(O adef) {
    for (auto name : commands_class().attr("_annots"_n))
        if (is_true(adef.attr("__contains__"_n)(name))) return true;
    return false;
}

O isAnnot(O adef) { return py::bool_(is_annot(adef)); }

// One field line: indent, name, type and the optional mark; with `vals` the
// enumeration values (the default marked once) or the number range below it.
O getSimpleInfo(O ind, O name, O aType, O req, O allOf, O vals, O adef) {
    O s = ind;
    if (is_true(name)) s = s + text(name) + py::str(": ");
    if (is_true(aType)) s = s + aType;
    if (is_true(req) && !allOf.equal(py::bool_(false)) &&
        !is_true(req.attr("__contains__"_n)(name)))
        s = s + py::str(" *");
    s = s + py::str("\n");
    if (!is_true(vals) || !py::isinstance<py::str>(aType)) return s;
    O ind2 = ind + py::str("  ");
    if (is_true(aType.attr("startswith"_n)("enum"))) {
        O dflt = member(adef, "default");
        bool marked = false;
        // An enumeration can be long: one line per value, joined once.
        HelpText lines;
        lines.add(s);
        for (auto v : adef[py::str("enum")]) {
            O value = py::reinterpret_borrow<O>(v);
            if (!marked && is_true(dflt) && value.equal(dflt)) {
                value = value + py::str(" (default)");
                marked = true;
            }
            lines.add(ind2 + py::str("- ") + value + py::str("\n"));
        }
        return lines.text();
    } else if (aType.equal(py::str("number")) || aType.equal(py::str("integer"))) {
        O lo = member(adef, "minimum"), hi = member(adef, "maximum");
        if (!lo.is_none() || !hi.is_none()) {
            s = s + ind2;
            if (!lo.is_none()) s = s + py::str("min: ") + text(lo);
            if (!lo.is_none() && !hi.is_none()) s = s + py::str(", ");
            if (!hi.is_none()) s = s + py::str("max: ") + text(hi);
            s = s + py::str("\n");
        }
    }
    return s;
}

// ---------------------------------------------------------------------------
// Operations of the description

// The schema of a request body or a response: that of its first media type.
O getType(O yaml, O res) {
    if (!is_true(res)) return none;
    O content = res[py::str("content")];
    for (auto ctype : content) return getSchema(yaml, content[ctype]);
    raise(PyExc_KeyError, py::str("content"));
}

// Summary, description, parameters, request type and 200-response type of
// the operations of one path (of the last one, when no operation is named).
O getTreeInfo(O yaml, O tree, O adr, O /*raiseException*/) {
    py::tuple split = isAdrSpec(adr);
    O sub = tree[split[0]];
    O spec = split[1];
    py::list subs;
    if (is_true(spec))
        subs.append(spec);
    else
        for (auto key : sub) subs.append(key);
    if (subs.empty()) raise(PyExc_KeyError, adr);
    O summary, description, param, req, ret;
    for (auto s : subs) {
        O adef = sub[s];
        summary = member(adef, "summary");
        description = member(adef, "description");
        param = getParameters(yaml, member(adef, "parameters"));
        req = getType(yaml, member(adef, "requestBody"));
        O responses = member(adef, "responses");
        ret = is_true(responses) ? getType(yaml, member(responses, "200")) : O(none);
    }
    return py::make_tuple(summary, description, param, req, ret);
}

// ---------------------------------------------------------------------------
// The command-set operations

// The master's own description once it has one, else the file description
// of the base driver.
O getTreeOf(O self) {
    O master = self.attr("_master"_n);
    O own = master.attr("_tree"_n);
    if (is_true(own)) return own;
    return master.attr("baseDrv"_n).attr("_tree"_n);
}

// The generic masters use the file description: nothing to fetch.
O chkDlTree(O /*self*/) { return none; }

O getTree(O self, O adr, O port, O masterNumber, O device) {
    self.attr("_chkDlTree"_n)();
    O base = getHelpAdr(adr, port, masterNumber, device);
    py::list found;
    for (auto key : self.attr("_getTree"_n)()[py::str("paths")])
        if (is_true(key.attr("startswith"_n)(base))) found.append(key);
    if (found.empty()) raise(PyExc_ValueError, py::str("Not found: ") + base);
    return found;
}

O getTreeInfoCmd(O self) {
    self.attr("_chkDlTree"_n)();
    O info = self.attr("_getTree"_n)()[py::str("info")];
    O name = is_true(self.attr("_master"_n).attr("_tree"_n)) ? O(info[py::str("title")])
                                                         : O(py::str("Generic IO-Link Master"));
    return name + py::str(" REST API, Version ") + info[py::str("version")];
}

O getTreeTags(O self) {
    self.attr("_chkDlTree"_n)();
    py::dict tags;
    for (auto tag : self.attr("_getTree"_n)()[py::str("tags")])
        tags[tag[py::str("name")]] = tag[py::str("description")];
    return tags;
}

// The listing behind the help: path templates of the scope (or one operation
// of one path), filtered by tag and result type, with the details that
// `mode` and `descr` ask for, as parallel lists.
O rawGetTree(O self, O adr, O port, O masterNumber, O device, O typeFilter, O tag, O mode,
             O descr) {
    py::tuple split = isAdrSpec(getHelpAdr(adr, port, masterNumber, device));
    O base = split[0], spec = split[1];
    O yaml = self.attr("_getTree"_n)();
    O tree = yaml[py::str("paths")];
    const O zero = py::int_(0), one = py::int_(1), two = py::int_(2);
    bool needTypes = !(zero <= mode && mode <= one);
    bool withDescr = is_true(descr), filter = is_true(typeFilter), byTag = is_true(tag);
    bool details = filter || needTypes || withDescr;
    py::list addresses;
    O summaries = withDescr ? O(py::list()) : O(none);
    O params = needTypes ? O(py::list()) : O(none);
    O reqs = needTypes ? O(py::list()) : O(none);
    O rets = needTypes ? O(py::list()) : O(none);
    for (auto item : tree.attr("items"_n)()) {
        O adrAdd = item[py::int_(0)], addrDef = item[py::int_(1)];
        bool take = spec.is_none()
                        ? is_true(adrAdd.attr("startswith"_n)(base))
                        : adrAdd.equal(base) && is_true(addrDef.attr("__contains__"_n)(spec));
        if (!take) continue;
        py::list specs;
        if (is_true(spec))
            specs.append(spec);
        else
            for (auto key : addrDef) specs.append(key);
        if (mode < two && specs.size() > 1) specs = specs[py::slice(0, 1, 1)];
        for (auto s : specs) {
            O aspec = py::reinterpret_borrow<O>(s);
            if (byTag &&
                !is_true(addrDef[aspec][py::str("tags")].attr("__contains__"_n)(tag)))
                continue;
            O adrWithSpec = adrAdd + py::str("/") + aspec;
            O summary, description, param, req, ret;
            if (details) {
                py::tuple info = getTreeInfo(yaml, tree, adrWithSpec, py::bool_(false));
                summary = info[0], description = info[1], param = info[2], req = info[3];
                ret = info[4];
            }
            if (filter && !(is_true(ret) && text(ret[py::int_(0)]).equal(text(typeFilter))))
                continue;
            if (withDescr) summaries.attr("append"_n)(py::make_tuple(summary, description));
            addresses.append(mode >= two ? adrWithSpec : adrAdd);
            if (needTypes) {
                params.attr("append"_n)(param);
                reqs.attr("append"_n)(req);
                rets.attr("append"_n)(ret);
            }
        }
    }
    return py::make_tuple(addresses, summaries, params, reqs, rets);
}

}  // namespace brevant::pelvane::restcmd
