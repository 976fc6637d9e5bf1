// The help of the REST command sets: schemas of the API description resolved
// and written out as indented help text, and helpTree, which lists the
// interface's addresses in three levels of detail.
//
// A description can come from the master itself, so its references and
// nesting are outside input: a reference chain and the nesting of schemas are
// bounded, and a description that loops ends in an error, not in an exhausted
// stack. Nesting alone does not bound the work: schemas that each refer to
// the next one twice double the help text with every level. So one help
// request also has a budget of schema expansions and of text, counted over
// everything it writes.
#include "rest_commands.hpp"

namespace brevant::pelvane::restcmd {

namespace {

const auto none = py::none();
const py::str ind0("  ");

// Deeper than any real interface describes; a loop gets there quickly.
constexpr int kMaxRefChain = 32;
constexpr int kMaxNesting = 64;
// The whole help of the shipped description expands about a thousand schemas
// into some 13 000 characters; these leave room for far larger interfaces.
constexpr long kMaxExpansions = 20000;
constexpr long kMaxHelpText = 1L << 20;

[[noreturn]] void too_deep(const char *what) {
    raise_ostrel("DriverException",
                 py::str("REST API description: ") + py::str(what) +
                     py::str(" nested too deeply (a reference loop?)"));
}

[[noreturn]] void too_large(O what) {
    raise_ostrel("DriverException", py::str("REST API description: ") + what);
}

// Counts the nesting of the help-text operations in this thread.
thread_local int nesting = 0;

class Nested {
public:
    Nested() {
        if (nesting >= kMaxNesting) too_deep("schemas");
        ++nesting;
    }
    ~Nested() { --nesting; }
    Nested(const Nested &) = delete;
    Nested &operator=(const Nested &) = delete;
};

// The budget of the help request running in this thread: schemas expanded
// and characters written so far. The outermost scope (helpTree, or a help
// operation called on its own) starts it afresh; inner ones share it.
struct Budget {
    int scopes = 0;
    long expansions = 0;
    long text = 0;
};
thread_local Budget budget;

class BudgetScope {
public:
    BudgetScope() {
        if (budget.scopes++ == 0) budget = Budget{1, 0, 0};
    }
    ~BudgetScope() { --budget.scopes; }
    BudgetScope(const BudgetScope &) = delete;
    BudgetScope &operator=(const BudgetScope &) = delete;
};

void check_text(long size) {
    if (size > kMaxHelpText)
        too_large(percent("help text longer than %d characters", py::make_tuple(kMaxHelpText)));
}

// One schema written out: counted on entry; its text, which holds that of
// every schema below it, counted when it is done.
class Expansion {
public:
    Expansion() : before_(budget.text) {
        if (++budget.expansions > kMaxExpansions)
            too_large(percent("more than %d schemas to expand for one help",
                              py::make_tuple(kMaxExpansions)));
    }
    O done(O text) {
        budget.text = before_ + static_cast<long>(py::len(text));
        check_text(budget.text);
        return text;
    }
    Expansion(const Expansion &) = delete;
    Expansion &operator=(const Expansion &) = delete;

private:
    long before_;
};

}  // namespace

// What the budget counts when a text starts (schemas written out before it,
// all of which come before it in the help) plus the text itself is never
// more than the help will hold, so the check errs only where the whole help
// would be too long.
HelpText::HelpText() : start_(budget.scopes ? budget.text : 0) {}

void HelpText::add(O piece) {
    size_ += static_cast<long>(py::len(piece));
    check_text(start_ + size_);
    parts_.append(piece);
}

O HelpText::text() const { return py::str("").attr("join"_n)(parts_); }

namespace {

O blanks(O count) { return py::str(" ") * count; }

O pretty(O value) {
    return import("pprint"_n).attr("pformat"_n)(value, "indent"_a = 2, "width"_a = 80,
                                            "sort_dicts"_a = false);
}

O indented(O textBlock, O prefix) { return import("textwrap"_n).attr("indent"_n)(textBlock, prefix); }

O tinfo_of(O type, O schema) { return py::make_tuple(type, schema, none, none, none); }

}  // namespace

// ---------------------------------------------------------------------------
// Resolution

// The first definition without "$ref" along a chain of references, with the
// display name of the first reference.
O getDef(O yaml, O adef) {
    O ref = member(adef, "$ref");
    if (!is_true(ref)) return py::make_tuple(adef, py::str(""));
    py::tuple first = getTreeRef(yaml, ref);
    O target = first[0];
    for (int links = 1;; ++links) {
        ref = member(target, "$ref");
        if (!is_true(ref)) return py::make_tuple(target, first[1]);
        if (links >= kMaxRefChain) too_deep("references");
        target = getTreeRef(yaml, ref)[py::int_(0)];
    }
}

O getParameters(O yaml, O adef) {
    if (!is_true(adef)) return none;
    py::list pdefs;
    for (auto pdef : adef) pdefs.append(getDef(yaml, py::reinterpret_borrow<O>(pdef))[py::int_(0)]);
    return pdefs;
}

// The type information of an element that carries a schema: type name,
// resolved schema, description, examples, and whether these came from
// "examples" (several, by name).
O getSchema(O yaml, O tdef) {
    O description = member(tdef, "description");
    const char *scname = member(tdef, "type").equal(py::str("array")) ? "items" : "schema";
    O examples = member(tdef, "examples");
    bool multiEx = is_true(examples);
    if (!multiEx) examples = member(tdef, "example");
    O schema = getDef(yaml, tdef[py::str(scname)])[py::int_(0)];
    O type = is_annot(schema) ? O(py::str("object")) : getTypeName(schema);
    return py::make_tuple(type, schema, description, examples, py::bool_(multiEx));
}

// ---------------------------------------------------------------------------
// Help texts

O getPropInfo(O yaml, O pname, O pdef, O req, O addExample, O descr, O vals, O indentObj,
              O isAllOf) {
    BudgetScope scope;
    Nested guard;
    Expansion expansion;
    py::tuple def = getDef(yaml, pdef);
    pdef = def[0];
    O refName = def[1];
    if (!is_true(isAllOf) && !is_true(pname) && is_true(refName)) pname = refName;
    long indent = py::int_(indentObj);
    O ind = blanks(py::int_(indent));
    HelpText ret;
    if (is_annot(pdef)) {
        indent += 2;
        O aind = ind;
        if (is_true(pname)) {
            ret.add(getSimpleInfo(ind, pname, py::str("object"), req, isAllOf, py::bool_(false),
                                  none));
            aind = ind + ind0;
            indent += 2;
        }
        for (auto a : commands_class().attr("_annots"_n)) {
            O annot = py::reinterpret_borrow<O>(a);
            if (!is_true(pdef.attr("__contains__"_n)(annot))) continue;
            bool allOf = annot.equal(py::str("allOf"));
            if (!allOf) ret.add(aind + annot + py::str(":\n"));
            O memberIndent = py::int_(indent + (allOf ? -2 : 0));
            O flag = py::bool_(allOf);
            for (auto m : pdef[annot]) {
                py::tuple mdef = getDef(yaml, py::reinterpret_borrow<O>(m));
                O andef = mdef[0], mref = mdef[1];
                if (is_annot(andef)) {
                    ret.add(getPropInfo(yaml, py::str(""), andef, req, addExample, descr, vals,
                                        memberIndent, flag));
                    continue;
                }
                O antype = getTypeName(andef);
                O anreq = member(andef, "required"), anprop = member(andef, "properties");
                bool headed = antype.equal(py::str("object")) && is_true(anreq) &&
                              is_true(anprop) && py::len(anreq) != py::len(anprop);
                if (!is_true(mref) && !headed) antype = none;
                ret.add(getTypeInfo(yaml, mref, tinfo_of(antype, andef), addExample, descr, vals,
                                    memberIndent, flag, none));
            }
        }
    } else {
        O ptype = getTypeName(pdef);
        if ((ptype.equal(py::str("object")) && is_true(member(pdef, "properties"))) ||
            (ptype.equal(py::str("array")) && is_true(member(pdef, "items"))))
            return expansion.done(getTypeInfo(yaml, pname, tinfo_of(getTypeName(pdef), pdef),
                                              addExample, descr, vals, py::int_(indent), isAllOf,
                                              req));
        ret.add(getSimpleInfo(ind, pname, ptype, req, isAllOf, vals, pdef));
    }
    O pdescr = member(pdef, "description");
    if (is_true(descr) && is_true(pdescr))
        ret.add(ind + ind0 + py::str("# ") + pdescr + py::str("\n"));
    return expansion.done(ret.text());
}

O getTypeInfo(O yaml, O name, O tinfo, O addExample, O descr, O vals, O indentObj, O allOf,
              O treq) {
    BudgetScope scope;
    Nested guard;
    Expansion expansion;
    py::tuple info(tinfo);
    if (info.size() != 5)
        raise(PyExc_ValueError, percent("type information of %d values, not 5", py::int_(info.size())));
    O aType = info[0], schema = info[1], description = info[2], examples = info[3];
    O multiEx = info[4];
    if (!is_true(schema)) return py::str("");
    long indent = py::int_(indentObj);
    O ind = blanks(py::int_(indent));
    HelpText ret;
    if (!is_true(allOf) && is_true(aType)) {
        ret.add(getSimpleInfo(ind, name, aType, treq, allOf, vals, schema));
        allOf = none;
    } else {
        indent -= 2;
    }
    ind = ind + ind0;
    if (is_true(descr) && is_true(description))
        ret.add(ind + py::str("# ") + description + py::str("\n"));
    bool hasExamples = is_true(examples), wantExamples = is_true(addExample);
    if (aType.equal(py::str("object")) || !allOf.is_none()) {
        O req = member(schema, "required");
        O props = member(schema, "properties");
        O flag = py::bool_(wantExamples && !hasExamples);
        if (is_true(props)) {
            for (auto item : props.attr("items"_n)())
                ret.add(getPropInfo(yaml, item[py::int_(0)], item[py::int_(1)], req, flag, descr,
                                    vals, py::int_(indent + 2), allOf));
        } else {
            ret.add(getPropInfo(yaml, py::str(""), schema, req, flag, descr, vals,
                                py::int_(indent + 2), none));
        }
        O example = member(schema, "example");
        if (wantExamples && is_true(example) && !hasExamples)
            ret.add(getExampInfo(ind, example, py::bool_(false)));
    } else if (aType.equal(py::str("array"))) {
        O itinfo = getSchema(yaml, schema);
        O example = member(schema, "example");
        O flag = py::bool_(wantExamples && !hasExamples && !is_true(example));
        ret.add(getTypeInfo(yaml, py::str(""), itinfo, flag, descr, vals, py::int_(indent + 2),
                            none, none));
        if (wantExamples && is_true(example) && !hasExamples)
            ret.add(getExampInfo(ind, example, py::bool_(false)));
    }
    if (wantExamples && hasExamples) ret.add(getExampInfo(ind, examples, multiEx));
    return expansion.done(ret.text());
}

O getExampInfo(O ind, O examples, O multiEx) {
    bool several = is_true(multiEx);
    HelpText ret;
    ret.add(ind + py::str(several ? "*Examples*:\n" : "*Example*:\n"));
    O eind = ind + ind0;
    if (several) {
        O eind2 = eind + ind0;
        for (auto item : examples.attr("items"_n)()) {
            ret.add(eind + py::str("* ") + text(item[py::int_(0)]) + py::str(":\n"));
            ret.add(indented(pretty(item[py::int_(1)]), eind2) + py::str("\n"));
        }
    } else {
        ret.add(indented(pretty(examples), eind) + py::str("\n"));
    }
    return ret.text();
}

// ---------------------------------------------------------------------------
// helpTree

namespace {

// The help request read off the end of the address: "#" for descriptions,
// a run of "?" for the level, "=" for values (level 3).
struct HelpRequest {
    O adr;
    bool descr = false;
    long mode = 1;
    bool vals = false;
};

HelpRequest read_request(O adr) {
    HelpRequest r;
    auto ends = [&](const char *mark) { return is_true(adr.attr("endswith"_n)(mark)); };
    auto drop_last = [&] { adr = adr[py::slice(0, -1, 1)]; };
    if (ends("#")) {
        r.descr = true;
        drop_last();
    }
    long marks = 0;
    for (; ends("?"); ++marks) drop_last();
    r.mode = marks ? marks : 1;
    if (ends("=")) {
        r.vals = true;
        drop_last();
        r.mode = 3;
    }
    r.adr = adr;
    return r;
}

O header(O yaml) {
    HelpText ret;
    ret.add(py::str("# REST API Version: ") + yaml[py::str("info")][py::str("version")] +
            py::str("\n# * = optional\n# tags:\n"));
    for (auto tag : yaml[py::str("tags")])
        ret.add(py::str("#   ") + text(tag[py::str("name")]) + py::str(": ") +
                text(tag[py::str("description")]) + py::str("\n"));
    return ret.text();
}

// Summary and description under an operation, trimmed.
O descr_lines(O pair) {
    O ret = py::str("");
    for (auto t : pair)
        if (is_true(t)) ret = ret + py::str("  # ") + t.attr("strip"_n)() + py::str("\n");
    return ret;
}

}  // namespace

O helpTree(O self, O adrObj, O port, O masterNumber, O device, O typeFilter, O tag, O doPrint) {
    self.attr("_chkDlTree"_n)();
    BudgetScope scope;
    if (!py::isinstance<py::str>(adrObj))
        raise(PyExc_TypeError, py::str("helpTree: the address must be a text"));
    HelpRequest r = read_request(adrObj);
    O yaml = self.attr("_getTree"_n)();
    HelpText out;
    auto write = [&](O piece) { out.add(piece); };
    if (!is_true(r.adr) && r.mode > 1) write(header(yaml));
    py::tuple listing =
        self.attr("_rawGetTree"_n)(r.adr, port, masterNumber, device, typeFilter, tag,
                                 py::int_(r.mode), py::bool_(r.descr));
    py::list addresses = listing[0];
    O summaries = listing[1], params = listing[2], reqs = listing[3], rets = listing[4];
    bool cutLast = false;
    if (r.mode <= 1) {
        if (!r.descr) {
            write(py::str("\n").attr("join"_n)(addresses));
        } else {
            for (size_t i = 0; i < addresses.size(); ++i) {
                O pair = summaries[py::int_(i)];
                O summary = pair[py::int_(0)], description = pair[py::int_(1)];
                O line = addresses[i];
                if (is_true(summary)) line = line + py::str(" # ") + text(summary);
                line = line + py::str("\n");
                if (is_true(description))
                    line = line + py::str("  # ") + text(description) + py::str("\n");
                write(line);
            }
        }
    } else {
        O vals = py::bool_(r.vals), descr = py::bool_(r.descr);
        O addExamples = py::bool_(r.mode >= 3 && addresses.size() == 1);
        for (size_t i = 0; i < addresses.size(); ++i) {
            O idx = py::int_(i);
            O pars = params[idx], req = reqs[idx], res = rets[idx];
            O line = addresses[i];
            if (r.mode == 2) {
                py::list entries;
                if (!req.is_none()) entries.append(req[py::int_(0)]);
                bool query = false;
                if (is_true(pars))
                    for (auto p : pars) {
                        if (O(p[py::str("in")]).equal(py::str("path"))) continue;
                        entries.append(text(p[py::str("name")]) + py::str(": ") +
                                       text(getSchema(yaml, py::reinterpret_borrow<O>(p))[py::int_(0)]));
                        query = true;
                    }
                if (!req.is_none() || query)
                    line = line + py::str("(") + py::str(", ").attr("join"_n)(entries) +
                           py::str(")");
                if (!res.is_none()) line = line + py::str(": ") + text(res[py::int_(0)]);
                line = line + py::str("\n");
                if (r.descr) line = line + descr_lines(summaries[idx]);
            } else {
                HelpText block;
                block.add(line + py::str("\n"));
                if (r.descr) block.add(descr_lines(summaries[idx]));
                if (is_true(pars)) {
                    block.add(py::str("  Parameters:\n"));
                    for (auto p : pars)
                        block.add(getTypeInfo(yaml, p[py::str("name")],
                                              getSchema(yaml, py::reinterpret_borrow<O>(p)),
                                              addExamples, descr, vals, py::int_(4), none, none));
                }
                if (!req.is_none())
                    block.add(getTypeInfo(yaml, py::str("Arguments"), req, addExamples, descr,
                                          vals, py::int_(2), none, none));
                if (!res.is_none())
                    block.add(getTypeInfo(yaml, py::str("Returns"), res, addExamples, descr,
                                          vals, py::int_(2), none, none));
                line = block.text();
            }
            write(line);
        }
        cutLast = true;
    }
    O ret = out.text();
    // The last line of the detailed levels goes without its line break.
    if (cutLast && is_true(ret)) ret = ret[py::slice(0, -1, 1)];
    if (!is_true(ret)) ret = py::str("Error: Address \"") + r.adr + py::str("\" not found");
    if (!is_true(doPrint)) return ret;
    import("builtins"_n).attr("print"_n)(ret);
    return none;
}

const char *const kHelpTreeDoc = R"(Help for REST parameters/commands tree access

Supported REST API Versions: 1.0.0

adr:          address in the REST API tree, relative to the scope chosen
              below (e.g. 'gateway/identification' or 'capabilities'); the
              empty address stands for the whole tree. Its end selects the
              help level:
                  (nothing) or '?'  -- the addresses, one per line
                  '??'              -- one line per operation, with the types
                                       of its arguments and of its result
                  '???'             -- one block per operation with its
                                       parameters, arguments and results
                  '='               -- as '???', with enumeration values and
                                       number ranges
              A '#' after all of these adds summaries and descriptions.
              Examples are shown at level 3 when exactly one operation is
              listed. An address that ends in '/get', '/post' or '/delete'
              lists that operation of that address only.
port:         True: port addresses (/masters/{masterNumber}/ports/{portNumber}/)
masterNumber: True: master addresses (/masters/{masterNumber}/)
device:       True: device addresses (/devices/{deviceAlias}/)
typeFilter:   only operations whose result has this type:
              object (a dict), array, string, enum_string, integer, number,
              boolean
tag:          only operations with this tag
doPrint:      True: print the help, False: return it

Returns:
    None        -- if doPrint == True
    help string -- if doPrint == False

Examples:
    helpTree()
    helpTree('??')
    helpTree(typeFilter='array')
    helpTree('/gateway/identification??')
    helpTree(port=True)
    helpTree('capabilities', port=True))";

}  // namespace brevant::pelvane::restcmd
