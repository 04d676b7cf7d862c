// Kernel emulation: the registry, the search by mangled name, and the
// renumbering of a type's substitutions for template_prefix.

#include "emulation.h"

#include "emulation_hook.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace simcuda {
namespace {

// Keeps the host emulations registered for kernels, picks one for each launch and reports its
// faults. add_emulation files them under a name prefix or a recogniser; detail::emulate asks find
// for one, runs it, and turns a miss or an EmulationFault into a status and a stored text.
// template_prefix builds such a prefix from a typeid name: TypeReader parses it into Entity trees
// with the substitutions resolved, and Mangler writes them back with the candidates of the
// function's own name. The registry's mutex guards the shared state and is not held while a
// recogniser or an emulation runs.
struct Registry
{
    // launch asks emulation_enabled() while it holds the runtime's lock, so this mutex comes
    // second: code holding it must not wait for the runtime's lock.
    std::mutex mutex;
    bool enabled = false;
    // Searched in order of registration: the first matching prefix wins, even when a later one is
    // longer.
    std::vector<std::pair<std::string, std::shared_ptr<Emulation>>> by_prefix;
    std::vector<std::pair<std::function<bool(KernelRun const&)>, std::shared_ptr<Emulation>>> by_recogniser;
    std::map<const void*, std::shared_ptr<Emulation>> found; // per kernel, once searched
    std::vector<std::string> faults;
};

// Never destroyed, like the runtime's own state.
Registry& registry()
{
    static Registry* r = new Registry();
    return *r;
}

// Returns the emulation for a launch, or null. The shared_ptr is copied out under the lock, so the
// emulation stays alive while it runs.
std::shared_ptr<Emulation> find(KernelRun const& run)
{
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.found.find(run.function);
        if (it != r.found.end())
        {
            return it->second;
        }
        for (auto const& [prefix, emulation] : r.by_prefix)
        {
            // Compares just the first prefix.size() characters; a name shorter than the prefix
            // does not match.
            if (run.name.compare(0, prefix.size(), prefix) == 0)
            {
                return r.found[run.function] = emulation;
            }
        }
    }
    // Recognisers run without the lock: they may take their time over a name.
    std::vector<std::pair<std::function<bool(KernelRun const&)>, std::shared_ptr<Emulation>>> recognisers;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Works on a copy, so a registration from another thread cannot invalidate the loop below.
        // A recogniser may also build a DeviceSpan, which takes the runtime's lock.
        recognisers = r.by_recogniser;
    }
    for (auto const& [recognises, emulation] : recognisers)
    {
        if (recognises(run))
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            return r.found[run.function] = emulation;
        }
    }
    // A miss is not stored in `found`, so a kernel without an emulation is searched for again at
    // its next launch.
    return nullptr;
}

// The entities of a mangled type (Itanium C++ ABI), with its substitutions
// resolved, so that the type can be mangled again in another context, whose
// substitution candidates differ. Covers class types over types and literals,
// builtin, pointer and cv-qualified types; anything else fails.
struct Entity
{
    enum class Kind
    {
        Builtin,   // text: the code
        Name,      // text: source name (length and characters), parent: enclosing prefix or none
        Template,  // parent: the template's name, args: its arguments
        Qualified, // text: P, R, O, K, V or r; args[0]: the qualified type
        Literal,   // text: the value; args[0]: its type
        Pack,      // args: the pack's arguments
    };
    Kind kind;
    std::string text;
    std::shared_ptr<Entity const> parent;
    std::vector<std::shared_ptr<Entity const>> args;
    std::string key; // the same for the same entity, whatever its spelling
};
using EntityPtr = std::shared_ptr<Entity const>;

// Builds an entity and derives its key from the keys of its parts. Two spellings of one type, one
// written out and one through a substitution, thus get equal keys, which is what Mangler looks up.
EntityPtr make_entity(Entity::Kind kind, std::string text, EntityPtr parent, std::vector<EntityPtr> args)
{
    auto e = std::make_shared<Entity>(Entity{kind, std::move(text), std::move(parent), std::move(args), {}});
    std::string key;
    switch (kind)
    {
    case Entity::Kind::Builtin: key = "builtin " + e->text; break;
    case Entity::Kind::Name: key = (e->parent ? e->parent->key + "::" : std::string()) + e->text; break;
    case Entity::Kind::Qualified: key = e->text + "(" + e->args[0]->key + ")"; break;
    case Entity::Kind::Literal: key = "literal(" + e->args[0]->key + ")" + e->text; break;
    case Entity::Kind::Template:
    case Entity::Kind::Pack:
        // A template's key starts with its name's key, a pack's with "pack"; the comma after each
        // argument keeps neighbouring argument keys apart.
        key = (e->parent ? e->parent->key : std::string("pack")) + "<";
        for (EntityPtr const& a : e->args)
        {
            key += a->key + ",";
        }
        key += ">";
        break;
    }
    e->key = key;
    return e;
}

// Reads a mangled type, keeping its substitution candidates in the order the
// mangler made them.
class TypeReader
{
public:
    // Keeps a reference to the text, so the string must outlive the reader.
    explicit TypeReader(std::string const& text)
        : s_(text)
    {
    }

    // The whole text as one type; null when it is not.
    EntityPtr read()
    {
        EntityPtr const t = type();
        // Characters left over after a complete type mean the text was something else, so that
        // fails too.
        return t != nullptr && i_ == s_.size() ? t : nullptr;
    }

private:
    // Yields '\0' past the end, which no rule accepts, so truncated text ends in a failure rather
    // than a read out of range.
    char peek(size_t ahead = 0) const
    {
        return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0';
    }

    bool digit() const
    {
        return std::isdigit(static_cast<unsigned char>(peek())) != 0;
    }

    // Appends a parsed entity to the substitution candidates. Null passes through, so a failed
    // parse adds none. The order of these calls decides what S_, S0_ and so on refer to.
    EntityPtr candidate(EntityPtr e)
    {
        if (e != nullptr)
        {
            candidates_.push_back(e);
        }
        return e;
    }

    // Reads a source name such as 3Foo. The stored text keeps the length digits, so Mangler can
    // write it back unchanged.
    EntityPtr name(EntityPtr parent)
    {
        size_t j = i_;
        size_t length = 0;
        while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j])))
        {
            length = length * 10 + static_cast<size_t>(s_[j] - '0');
            ++j;
        }
        // Fails on a missing or zero length and on one that runs past the end of the text.
        if (j == i_ || length == 0 || length > s_.size() - j)
        {
            return nullptr;
        }
        std::string text = s_.substr(i_, j - i_ + length);
        i_ = j + length;
        return candidate(make_entity(Entity::Kind::Name, std::move(text), std::move(parent), {}));
    }

    // Resolves S_ to candidate 0 and S<base 36>_ to the number plus one: S0_ is candidate 1, SA_
    // is 11 and S10_ is 37.
    EntityPtr substitution()
    {
        ++i_; // S
        size_t index = 0;
        if (peek() != '_')
        {
            size_t v = 0;
            size_t const begin = i_;
            while (std::isdigit(static_cast<unsigned char>(peek())) || (peek() >= 'A' && peek() <= 'Z'))
            {
                char const c = peek();
                v = v * 36 + static_cast<size_t>(c <= '9' ? c - '0' : c - 'A' + 10);
                ++i_;
            }
            if (i_ == begin)
            {
                return nullptr; // St, Sa, ...: std:: entities are not read
            }
            index = v + 1;
        }
        // A substitution may refer back only to candidates already read.
        if (peek() != '_' || index >= candidates_.size())
        {
            return nullptr;
        }
        ++i_;
        return candidates_[index];
    }

    // <argument>* E, the E consumed.
    bool arguments(std::vector<EntityPtr>& args)
    {
        while (peek() != 'E')
        {
            EntityPtr a = argument();
            if (a == nullptr)
            {
                return false;
            }
            args.push_back(std::move(a));
        }
        ++i_;
        return true;
    }

    // I <argument>+ E after the template `of`.
    EntityPtr template_args(EntityPtr of)
    {
        ++i_; // I
        std::vector<EntityPtr> args;
        // The template becomes a candidate after its arguments have added theirs, the order in
        // which the mangling numbers them.
        return arguments(args) ? candidate(make_entity(Entity::Kind::Template, {}, std::move(of), std::move(args)))
                               : nullptr;
    }

    // Reads one template argument: a literal (L type value E), a pack (J arguments E) or a type.
    // Literals and packs themselves are no candidates, though the types inside them may be.
    EntityPtr argument()
    {
        if (peek() == 'L')
        {
            ++i_;
            EntityPtr t = type();
            size_t const begin = i_;
            // A leading n marks a negative value: Lin5E is the int -5.
            if (peek() == 'n')
            {
                ++i_;
            }
            while (digit())
            {
                ++i_;
            }
            if (t == nullptr || i_ == begin || peek() != 'E')
            {
                return nullptr;
            }
            std::string value = s_.substr(begin, i_ - begin);
            ++i_;
            return make_entity(Entity::Kind::Literal, std::move(value), nullptr, {std::move(t)});
        }
        if (peek() == 'J')
        {
            ++i_;
            std::vector<EntityPtr> args;
            return arguments(args) ? make_entity(Entity::Kind::Pack, {}, nullptr, std::move(args)) : nullptr;
        }
        return type();
    }

    // A name, from a substitution or a source name, with template arguments.
    EntityPtr unqualified(EntityPtr parent)
    {
        // A substitution can only start a name; after a parent, a source name must follow.
        // Template arguments may come after either, as in S0_IiE.
        EntityPtr e = peek() == 'S' && parent == nullptr ? substitution() : digit() ? name(std::move(parent)) : nullptr;
        if (e != nullptr && peek() == 'I')
        {
            e = template_args(e);
        }
        return e;
    }

    EntityPtr type()
    {
        // One-letter codes of the builtin types. They are not substitution candidates, so they
        // bypass candidate().
        static std::string const builtins = "vwbcahstijlmxynofdegz";
        char const c = peek();
        if (c != '\0' && builtins.find(c) != std::string::npos)
        {
            ++i_;
            return make_entity(Entity::Kind::Builtin, std::string(1, c), nullptr, {});
        }
        if (c == 'P' || c == 'R' || c == 'O' || c == 'K' || c == 'V' || c == 'r')
        {
            ++i_;
            // The inner type is read first and so is numbered before the qualified one: in PK3Foo
            // the candidates are Foo, then K Foo, then the pointer.
            EntityPtr inner = type();
            return inner == nullptr
                ? nullptr
                : candidate(make_entity(Entity::Kind::Qualified, std::string(1, c), nullptr, {std::move(inner)}));
        }
        if (c == 'N')
        {
            ++i_;
            EntityPtr prefix = unqualified(nullptr);
            while (prefix != nullptr && peek() != 'E')
            {
                // Each step extends the prefix by one name, with its template arguments if any,
                // and name() and template_args() record each extended prefix as a candidate.
                prefix = unqualified(prefix);
            }
            if (prefix == nullptr)
            {
                return nullptr;
            }
            ++i_;
            return prefix;
        }
        return unqualified(nullptr);
    }

    std::string const& s_;
    size_t i_ = 0;
    std::vector<EntityPtr> candidates_;
};

// Mangles entities with the substitution candidates of a context.
class Mangler
{
public:
    // Gives the entity the next number. A key already present keeps its first number and uses up
    // none, since emplace leaves an existing entry alone.
    void add(EntityPtr const& e)
    {
        index_.emplace(e->key, index_.size());
    }

    // Writes an entity as a type, preferring a substitution. The candidates it adds follow the
    // order in which TypeReader collects them, so back references in the output count correctly.
    std::string type(EntityPtr const& e)
    {
        if (std::string const s = substitute(e); !s.empty())
        {
            return s;
        }
        switch (e->kind)
        {
        case Entity::Kind::Builtin: return e->text;
        case Entity::Kind::Qualified:
        {
            // The inner type has to be written before add(e), because it takes the lower number.
            std::string const out = e->text + type(e->args[0]);
            add(e);
            return out;
        }
        case Entity::Kind::Name:
        case Entity::Kind::Template:
            // A name in a namespace or class is nested; a global one is not.
            return depth(e) > 1 ? "N" + prefix(e) + "E" : prefix(e);
        default: return argument(e);
        }
    }

    // Writes a name or template without the N...E around it, recursing to the outermost scope
    // first. The recursion stops at the longest enclosing prefix that already has a number.
    std::string prefix(EntityPtr const& e)
    {
        if (std::string const s = substitute(e); !s.empty())
        {
            return s;
        }
        std::string out;
        if (e->kind == Entity::Kind::Name)
        {
            out = (e->parent ? prefix(e->parent) : std::string()) + e->text;
        }
        else
        {
            out = prefix(e->parent) + "I";
            for (EntityPtr const& a : e->args)
            {
                out += argument(a);
            }
            out += "E";
        }
        add(e);
        return out;
    }

private:
    std::string argument(EntityPtr const& e)
    {
        if (e->kind == Entity::Kind::Literal)
        {
            return "L" + type(e->args[0]) + e->text + "E";
        }
        if (e->kind == Entity::Kind::Pack)
        {
            std::string out = "J";
            for (EntityPtr const& a : e->args)
            {
                out += argument(a);
            }
            return out + "E";
        }
        return type(e);
    }

    // Counts the names from the entity outwards; template levels do not count. cutlass::Foo<int>
    // has depth 2, a global Foo<int> depth 1.
    static int depth(EntityPtr const& e)
    {
        int d = 0;
        for (Entity const* p = e.get(); p != nullptr; p = p->parent.get())
        {
            d += p->kind == Entity::Kind::Name ? 1 : 0;
        }
        return d;
    }

    // The S..._ form of an entity already numbered, or an empty string. Inverse of
    // TypeReader::substitution().
    std::string substitute(EntityPtr const& e) const
    {
        auto it = index_.find(e->key);
        if (it == index_.end())
        {
            return {};
        }
        if (it->second == 0)
        {
            return "S_";
        }
        // Number 0 has no digits, so the others are written less one in base 36: 1 gives S0_, 11
        // gives SA_ and 37 gives S10_.
        size_t v = it->second - 1;
        std::string digits;
        do
        {
            digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
            v /= 36;
        } while (v != 0);
        return "S" + digits + "_";
    }

    std::map<std::string, size_t> index_;
};

} // namespace

void KernelRun::fault(std::string const& what) const
{
    throw EmulationFault(what);
}

void add_emulation(std::string mangled_prefix, Emulation emulation)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.by_prefix.emplace_back(std::move(mangled_prefix), std::make_shared<Emulation>(std::move(emulation)));
    // Forgets the earlier search results, so that the new emulation is considered for kernels that
    // have already run.
    r.found.clear();
}

void add_emulation(std::function<bool(KernelRun const&)> recognises, Emulation emulation)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.by_recogniser.emplace_back(std::move(recognises), std::make_shared<Emulation>(std::move(emulation)));
    r.found.clear();
}

// With "cutlass::Kernel" and N7cutlass3FooIiEE the result is _ZN7cutlass6KernelINS_3FooIiEEE:
// cutlass already has number 0 from the function's name, so the type refers to it as S_.
std::string template_prefix(std::string const& qualified_name, char const* type)
{
    // The temporary string made here lives until the end of this statement, long enough for the
    // reader's reference to it. A null type reads as empty text and fails.
    EntityPtr const t = TypeReader(type != nullptr ? type : "").read();
    if (t == nullptr || t->kind == Entity::Kind::Builtin)
    {
        return {};
    }
    // The function's context: its namespaces and the template itself are the
    // first candidates.
    Mangler mangler;
    std::string out = "_ZN";
    EntityPtr scope;
    for (size_t at = 0;;)
    {
        size_t const sep = qualified_name.find("::", at);
        std::string const part = qualified_name.substr(at, sep == std::string::npos ? std::string::npos : sep - at);
        scope = make_entity(Entity::Kind::Name, std::to_string(part.size()) + part, scope, {});
        // Numbers the scopes from the outside in, before the type is written: cutlass becomes S_
        // and cutlass::Kernel S0_.
        mangler.add(scope);
        out += scope->text;
        if (sep == std::string::npos)
        {
            break;
        }
        at = sep + 2;
    }
    return out + "I" + mangler.type(t) + "E";
}

void set_emulation(bool enabled)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.enabled = enabled;
}

bool emulation_enabled()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.enabled;
}

std::vector<std::string> emulation_faults()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.faults;
}

namespace detail {

// Must be called without the runtime's lock, which DeviceSpan takes to find an operand's
// allocation.
cudaError_t emulate(KernelRun const& run)
{
    std::string fault;
    cudaError_t status = cudaSuccess;
    if (std::shared_ptr<Emulation> const emulation = find(run))
    {
        try
        {
            (*emulation)(run);
        }
        catch (EmulationFault const& e)
        {
            // Only EmulationFault, which KernelRun::fault throws, is turned into a status here.
            fault = e.what();
            status = cudaErrorIllegalAddress;
        }
    }
    else
    {
        fault = "no emulation of this kernel";
        status = cudaErrorLaunchFailure;
    }
    if (status != cudaSuccess)
    {
        std::string const text = "simcuda: emulated kernel "
            + (run.demangled.empty() ? run.name : run.demangled) + ": " + fault;
        std::fprintf(stderr, "%s\n", text.c_str());
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Each fault is kept, repeated ones included, until clear_emulation_faults().
        r.faults.push_back(text);
    }
    return status;
}

void clear_emulation_faults()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.clear();
}

} // namespace detail
} // namespace simcuda
