// The chained hash set under the stream, node and host tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hashset.h"

namespace {

// Records carry their own hash, so tests can place them in chosen buckets.
struct rec {
    uint32_t h;
    int key;
};

int eq_calls = 0;
std::vector<std::pair<const void*, const void*>> eq_args;

uint32_t rec_hash(const void* p) { return static_cast<const rec*>(p)->h; }
int rec_eq(const void* stored, const void* probe) {
    eq_calls++;
    eq_args.emplace_back(stored, probe);
    return static_cast<const rec*>(stored)->key == static_cast<const rec*>(probe)->key;
}

std::vector<void*> released;
void release(void* p) { released.push_back(p); }

class HashSet : public ::testing::Test {
protected:
    hashset_t* set = nullptr;
    void SetUp() override {
        eq_calls = 0;
        eq_args.clear();
        released.clear();
        set = set_new(7, rec_hash, rec_eq);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override {
        set_cleanup(set, nullptr);
        free(set);
    }
};

TEST_F(HashSet, NewSetIsEmptyAndKeepsItsParameters) {
    EXPECT_EQ(set->size, 7);
    EXPECT_EQ(set->hash, rec_hash);
    EXPECT_EQ(set->eq, rec_eq);
    EXPECT_EQ(set->freelist, nullptr);
    for (int i = 0; i < 7; i++) EXPECT_EQ(set->elems[i], nullptr);
}

TEST_F(HashSet, LookupInEmptySetOrEmptyBucketDoesNotCallEquality) {
    rec probe{3, 1};
    EXPECT_EQ(set_lookup(set, &probe), nullptr);
    rec a{4, 2};
    ASSERT_EQ(set_insert(set, &a), nullptr);
    eq_calls = 0;
    EXPECT_EQ(set_lookup(set, &probe), nullptr);  // bucket 3 is empty
    EXPECT_EQ(eq_calls, 0);
}

TEST_F(HashSet, EqualityOnlyForMatchingFullHashStoredRecordFirst) {
    rec a{1, 10}, b{8, 10};  // same bucket (1 mod 7), different full hash, "equal" keys
    ASSERT_EQ(set_insert(set, &a), nullptr);
    eq_calls = 0;
    ASSERT_EQ(set_insert(set, &b), nullptr);  // not equal: the hashes differ
    EXPECT_EQ(eq_calls, 0);
    rec probe{1, 10};
    eq_args.clear();
    EXPECT_EQ(set_lookup(set, &probe), &a);
    ASSERT_EQ(eq_args.size(), 1u);
    EXPECT_EQ(eq_args[0].first, &a);
    EXPECT_EQ(eq_args[0].second, &probe);
}

TEST_F(HashSet, InsertingAnEqualRecordReturnsTheStoredOneAndChangesNothing) {
    rec a{5, 1}, dup{5, 1};
    EXPECT_EQ(set_insert(set, &a), nullptr);
    EXPECT_EQ(set_insert(set, &dup), &a);
    EXPECT_EQ(set->elems[5]->next, nullptr);  // still one cell
    EXPECT_EQ(set_lookup(set, &dup), &a);
    EXPECT_EQ(set_remove(set, &dup), &a);
    EXPECT_EQ(set_lookup(set, &dup), nullptr);  // the duplicate was never stored
}

TEST_F(HashSet, CollidingRecordsAreBothFoundNewestAtTheHead) {
    rec a{2, 1}, b{9, 2}, c{16, 3};  // all in bucket 2
    set_insert(set, &a);
    set_insert(set, &b);
    set_insert(set, &c);
    EXPECT_EQ(set_lookup(set, &a), &a);
    EXPECT_EQ(set_lookup(set, &b), &b);
    EXPECT_EQ(set_lookup(set, &c), &c);
    ASSERT_NE(set->elems[2], nullptr);
    EXPECT_EQ(set->elems[2]->val, &c);
    EXPECT_EQ(set->elems[2]->rawhash, 16u);
    EXPECT_EQ(set->elems[2]->next->val, &b);
    EXPECT_EQ(set->elems[2]->next->next->val, &a);
}

TEST_F(HashSet, HighHashValuesUseUnsignedRemainder) {
    struct {
        uint32_t h;
        int bucket;
    } cases[] = {{0x80000000u, int(0x80000000u % 7)}, {0xffffffffu, int(0xffffffffu % 7)}, {0x9e3779b9u, int(0x9e3779b9u % 7)}};
    std::vector<rec> recs;
    recs.reserve(3);
    for (auto& c : cases) {
        recs.push_back({c.h, int(recs.size())});
        ASSERT_EQ(set_insert(set, &recs.back()), nullptr);
        ASSERT_NE(set->elems[c.bucket], nullptr) << std::hex << c.h;
        EXPECT_EQ(set->elems[c.bucket]->val, &recs.back()) << std::hex << c.h;
        EXPECT_EQ(set_lookup(set, &recs.back()), &recs.back());
    }
}

TEST_F(HashSet, RemoveFromEmptyBucketOrMissingRecordGivesNull) {
    rec a{3, 1}, missing{3, 2}, elsewhere{4, 1};
    EXPECT_EQ(set_remove(set, &a), nullptr);
    set_insert(set, &a);
    EXPECT_EQ(set_remove(set, &missing), nullptr);
    EXPECT_EQ(set_remove(set, &elsewhere), nullptr);
    EXPECT_EQ(set->freelist, nullptr);
    EXPECT_EQ(set_lookup(set, &a), &a);
}

TEST_F(HashSet, RemoveUnlinksFromHeadAndMiddle) {
    rec a{0, 1}, b{7, 2}, c{14, 3};  // bucket 0: c, b, a
    set_insert(set, &a);
    set_insert(set, &b);
    set_insert(set, &c);
    EXPECT_EQ(set_remove(set, &b), &b);  // middle
    EXPECT_EQ(set_lookup(set, &b), nullptr);
    EXPECT_EQ(set_remove(set, &c), &c);  // head
    EXPECT_EQ(set->elems[0]->val, &a);
    EXPECT_EQ(set->elems[0]->next, nullptr);
    EXPECT_EQ(set_lookup(set, &a), &a);
}

TEST_F(HashSet, RemovedCellIsReusedByTheNextInsertion) {
    rec a{1, 1}, b{3, 2};
    set_insert(set, &a);
    elem_t* cell = set->elems[1];
    EXPECT_EQ(set_remove(set, &a), &a);
    EXPECT_EQ(set->freelist, cell);
    set_insert(set, &b);
    EXPECT_EQ(set->elems[3], cell);
    EXPECT_EQ(set->freelist, nullptr);
    EXPECT_EQ(cell->val, &b);
    EXPECT_EQ(cell->rawhash, 3u);
}

TEST_F(HashSet, CleanupHandsEveryRecordOverBucketByBucketNewestFirst) {
    rec a{1, 1}, b{8, 2}, c{0, 3}, d{6, 4}, gone{2, 5};
    for (rec* r : {&a, &b, &c, &d, &gone}) set_insert(set, r);
    set_remove(set, &gone);  // a cell on the free list holds no record
    set_cleanup(set, release);
    std::vector<void*> want = {&c, &b, &a, &d};
    EXPECT_EQ(released, want);
    EXPECT_EQ(set->freelist, nullptr);
    for (int i = 0; i < 7; i++) EXPECT_EQ(set->elems[i], nullptr);
    EXPECT_EQ(set->size, 7);
    // Usable again.
    EXPECT_EQ(set_lookup(set, &a), nullptr);
    EXPECT_EQ(set_insert(set, &a), nullptr);
    EXPECT_EQ(set_lookup(set, &a), &a);
}

TEST_F(HashSet, CleanupWithoutFunctionLeavesRecordsAlone) {
    rec a{1, 1};
    set_insert(set, &a);
    set_cleanup(set, nullptr);
    EXPECT_EQ(a.key, 1);
    EXPECT_EQ(set_lookup(set, &a), nullptr);
}

TEST_F(HashSet, GrowsWithItsContentsAndShrinksBackWhenEmptied) {
    std::vector<rec> recs(5000);
    for (int i = 0; i < 5000; i++) {
        recs[i] = {uint32_t(i) * 2654435761u, i};
        ASSERT_EQ(set_insert(set, &recs[i]), nullptr);
    }
    EXPECT_EQ(set->count, 5000);
    EXPECT_GE(set->size, 5000);
    // Short chains: no bucket holds more than a few records.
    size_t longest = 0;
    for (int b = 0; b < set->size; b++) {
        size_t n = 0;
        for (elem_t* e = set->elems[b]; e; e = e->next) n++;
        longest = std::max(longest, n);
    }
    EXPECT_LE(longest, 8u);
    for (auto& r : recs) EXPECT_EQ(set_lookup(set, &r), &r);
    for (int i = 0; i < 5000; i += 2) EXPECT_EQ(set_remove(set, &recs[i]), &recs[i]);
    EXPECT_EQ(set->count, 2500);
    for (int i = 0; i < 5000; i++) EXPECT_EQ(set_lookup(set, &recs[i]), i % 2 ? &recs[i] : nullptr);
    set_cleanup(set, release);
    EXPECT_EQ(released.size(), 2500u);
    EXPECT_EQ(set->size, 7);
    EXPECT_EQ(set->count, 0);
    rec a{1, 1};
    EXPECT_EQ(set_insert(set, &a), nullptr);
    EXPECT_EQ(set_lookup(set, &a), &a);
}

}  // namespace
