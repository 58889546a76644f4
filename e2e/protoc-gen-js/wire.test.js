// Wire compatibility of generated modules with protoc's own encoder and decoder, in both
// directions: messages built through the generated API decode with `protoc --decode` to
// the expected text, and `protoc --encode` output reads back through the generated API.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { canonicalText, decode, encode, generate, makeOutDir } = require('./support.js');

const kEverything = 'jsgen.test.Everything';
const kEverythingFile = 'kinds/Everything.proto';
const kLegacy = 'jsgen.test.Legacy';
const kLegacyFile = 'kinds/legacy.proto';

let pb;
let legacy;
let shared;
let timestamp;

const out = makeOutDir(after);

before(() => {
  generate(out, [kEverythingFile, kLegacyFile, 'common/shared.proto']);
  pb = require(path.join(out, 'kinds', 'Everything_pb.js'));
  legacy = require(path.join(out, 'kinds', 'legacy_pb.js'));
  shared = require(path.join(out, 'common', 'shared_pb.js'));
  timestamp = require('google-protobuf/google/protobuf/timestamp_pb.js');
});

function inner(label, children = []) {
  const message = new pb.Everything.Inner();
  message.setLabel(label);
  message.setChildrenList(children);
  return message;
}

// Map entries sorted by key, so that object forms compare whatever the map's order.
function sortedEntries(entries) {
  return [...entries].sort(([a], [b]) => (String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0));
}

// Each case builds a message through the generated API, gives the text protoc must decode
// it to, and the object form (a subset of toObject's keys) that protoc's encoding of the
// same text must read back as. `exactBytes` cases must also match protoc's bytes exactly
// (no maps, whose entry order is free).
const cases = [
  {
    name: 'scalars at their extremes, unicode text and binary bytes',
    exactBytes: true,
    build(m) {
      m.setI32(-2147483648);
      m.setI64(-9007199254740991);
      m.setU32(4294967295);
      m.setU64(9007199254740991);
      m.setS32(-1);
      m.setS64(-9007199254740991);
      m.setF32(4294967295);
      m.setF64(9007199254740991);
      m.setSf32(-2147483648);
      m.setSf64(-9007199254740991);
      m.setFlt(-1.5);
      m.setDbl(1e300);
      m.setFlag(true);
      m.setText('héllo, 世界 🌍');
      m.setData(new Uint8Array([0, 255, 128, 10]));
      m.setMood(pb.Mood.GRUMPY);
      m.setBigText('-9223372036854775808');
      m.setBigUnsigned('18446744073709551615');
      m.setFarAway(1);
    },
    text: `i32: -2147483648 i64: -9007199254740991 u32: 4294967295 u64: 9007199254740991
           s32: -1 s64: -9007199254740991 f32: 4294967295 f64: 9007199254740991
           sf32: -2147483648 sf64: -9007199254740991 flt: -1.5 dbl: 1e300 flag: true
           text: "héllo, 世界 🌍" data: "\\000\\377\\200\\n" mood: GRUMPY
           big_text: -9223372036854775808 big_unsigned: 18446744073709551615 far_away: 1`,
    object: {
      i32: -2147483648, i64: -9007199254740991, u32: 4294967295, u64: 9007199254740991,
      s32: -1, s64: -9007199254740991, f32: 4294967295, f64: 9007199254740991,
      sf32: -2147483648, sf64: -9007199254740991, flt: -1.5, dbl: 1e300, flag: true,
      text: 'héllo, 世界 🌍', data: Buffer.from([0, 255, 128, 10]).toString('base64'), mood: 2,
      bigText: '-9223372036854775808', bigUnsigned: '18446744073709551615', farAway: 1,
    },
  },
  {
    name: 'fields set to their defaults are not written',
    exactBytes: true,
    build(m) {
      m.setI32(0);
      m.setI64(0);
      m.setSf64(0);
      m.setFlt(0);
      m.setDbl(0);
      m.setFlag(false);
      m.setText('');
      m.setData(new Uint8Array(0));
      m.setMood(pb.Mood.MOOD_UNSPECIFIED);
      m.setBigText('0');
      m.setPackedIntsList([]);
      m.setNamesList([]);
    },
    text: '',
    object: {
      i32: 0, i64: 0, flt: 0, flag: false, text: '', data: '', mood: 0, bigText: '0',
      packedIntsList: [], namesList: [], inner: undefined, byStringMap: [],
    },
  },
  {
    name: 'negative zero and NaN are not defaults',
    // Both sides write a NaN, but not necessarily with the same payload bits.
    exactBytes: false,
    build(m) {
      m.setFlt(-0);
      m.setDbl(NaN);
    },
    text: 'flt: -0 dbl: nan',
    object: { flt: -0, dbl: NaN },
  },
  {
    name: 'proto3 optional fields are written when set, even to the default; oneof keeps the last',
    exactBytes: true,
    build(m) {
      m.setMaybeCount(0);
      m.setMaybeText('');
      m.setChoiceText('first');
      m.setChoiceNumber(-5);
      assert.equal(m.getChoiceCase(), pb.Everything.ChoiceCase.CHOICE_NUMBER);
      assert.equal(m.hasChoiceText(), false);
      assert.equal(m.hasMaybeCount(), true);
    },
    text: 'maybe_count: 0 maybe_text: "" choice_number: -5',
    object: { maybeCount: 0, maybeText: '', choiceNumber: -5, choiceText: '', choiceInner: undefined },
  },
  {
    name: 'nested, imported and well-known messages',
    exactBytes: true,
    build(m) {
      m.setInner(inner('a', [inner('b'), inner('')]));
      const s = new shared.Shared();
      s.setNote('from another file');
      s.setValuesList([3, -4]);
      m.setShared(s);
      const when = new timestamp.Timestamp();
      when.setSeconds(1700000000);
      when.setNanos(123456789);
      m.setWhen(when);
      m.addInners(inner('x'));
      m.addInners(new pb.Everything.Inner());
      m.setChoiceInner(inner('chosen'));
    },
    text: `inner { label: "a" children { label: "b" } children { } }
           shared { note: "from another file" values: [3, -4] }
           when { seconds: 1700000000 nanos: 123456789 }
           inners { label: "x" } inners { } choice_inner { label: "chosen" }`,
    object: {
      inner: { label: 'a', childrenList: [{ label: 'b', childrenList: [] }, { label: '', childrenList: [] }] },
      shared: { note: 'from another file', valuesList: [3, -4] },
      when: { seconds: 1700000000, nanos: 123456789 },
      inners: undefined,
      innersList: [{ label: 'x', childrenList: [] }, { label: '', childrenList: [] }],
      choiceInner: { label: 'chosen', childrenList: [] },
    },
  },
  {
    name: 'packed and unpacked repeated fields',
    exactBytes: true,
    build(m) {
      m.setPackedIntsList([1, -1, 300]);
      m.setPackedSintsList([-9007199254740991, 0, 5]);
      m.setPackedDoublesList([0.5, -2, 1e-300]);
      m.setPackedFlagsList([true, false, true]);
      m.setMoodsList([pb.Mood.HAPPY, pb.Mood.MOOD_UNSPECIFIED]);
      m.setFixedListList(['18446744073709551615', '0', '1']);
      m.addUnpackedInts(1);
      m.addUnpackedInts(-2);
      m.setNamesList(['a', '', 'ü']);
      m.addBlobs(new Uint8Array([1, 2]));
      m.addBlobs(new Uint8Array([0, 1]));
    },
    text: `packed_ints: [1, -1, 300] packed_sints: [-9007199254740991, 0, 5]
           packed_doubles: [0.5, -2, 1e-300] packed_flags: [true, false, true]
           moods: [HAPPY, MOOD_UNSPECIFIED] fixed_list: [18446744073709551615, 0, 1]
           unpacked_ints: [1, -2] names: ["a", "", "ü"] blobs: ["\\001\\002", "\\000\\001"]`,
    object: {
      packedIntsList: [1, -1, 300], packedSintsList: [-9007199254740991, 0, 5],
      packedDoublesList: [0.5, -2, 1e-300], packedFlagsList: [true, false, true], moodsList: [1, 0],
      fixedListList: ['18446744073709551615', '0', '1'], unpackedIntsList: [1, -2],
      namesList: ['a', '', 'ü'], blobsList: ['AQI=', 'AAE='],
    },
  },
  {
    name: 'maps with every key type',
    exactBytes: false,
    build(m) {
      m.getByStringMap().set('k', 'v').set('', 'empty key');
      m.getByInt32Map().set(-1, inner('neg')).set(2, new pb.Everything.Inner());
      m.getByInt64Map().set(-9007199254740991, pb.Mood.GRUMPY).set(0, pb.Mood.MOOD_UNSPECIFIED);
      m.getByUint32Map().set(4294967295, new Uint8Array([9, 8]));
      m.getByUint64Map().set(9007199254740991, 0.25);
      m.getBySint32Map().set(-2147483648, -1);
      m.getBySint64Map().set(-5, 'x');
      m.getByFixed32Map().set(7, true).set(8, false);
      m.getByFixed64Map().set(8, 1.5);
      m.getBySfixed32Map().set(-9, 9007199254740991);
      m.getBySfixed64Map().set(-10, -3);
      m.getByBoolMap().set(true, 'yes').set(false, 'no');
    },
    text: `by_string { key: "k" value: "v" } by_string { key: "" value: "empty key" }
           by_int32 { key: -1 value { label: "neg" } } by_int32 { key: 2 value { } }
           by_int64 { key: -9007199254740991 value: GRUMPY } by_int64 { key: 0 value: MOOD_UNSPECIFIED }
           by_uint32 { key: 4294967295 value: "\\011\\010" }
           by_uint64 { key: 9007199254740991 value: 0.25 }
           by_sint32 { key: -2147483648 value: -1 } by_sint64 { key: -5 value: "x" }
           by_fixed32 { key: 7 value: true } by_fixed32 { key: 8 value: false }
           by_fixed64 { key: 8 value: 1.5 } by_sfixed32 { key: -9 value: 9007199254740991 }
           by_sfixed64 { key: -10 value: -3 }
           by_bool { key: true value: "yes" } by_bool { key: false value: "no" }`,
    object: {
      byStringMap: [['', 'empty key'], ['k', 'v']],
      byInt32Map: [[-1, { label: 'neg', childrenList: [] }], [2, { label: '', childrenList: [] }]],
      byInt64Map: [[-9007199254740991, 2], [0, 0]],
      byUint64Map: [[9007199254740991, 0.25]],
      bySint32Map: [[-2147483648, -1]],
      bySint64Map: [[-5, 'x']],
      byFixed32Map: [[7, true], [8, false]],
      byFixed64Map: [[8, 1.5]],
      bySfixed32Map: [[-9, 9007199254740991]],
      bySfixed64Map: [[-10, -3]],
      byBoolMap: [[false, 'no'], [true, 'yes']],
    },
    check(m) {
      assert.deepEqual([...m.getByUint32Map().get(4294967295)], [9, 8]);
      assert.equal(m.getByInt32Map().get(-1).getLabel(), 'neg');
    },
  },
];

// The keys of `expected` picked from the object form, with map entries in key order.
function pick(object, expected) {
  const picked = {};
  for (const key of Object.keys(expected)) {
    picked[key] = key.endsWith('Map') ? sortedEntries(object[key]) : object[key];
  }
  return picked;
}

for (const c of cases) {
  test(`built in JavaScript, decoded by protoc: ${c.name}`, () => {
    const message = new pb.Everything();
    c.build(message);
    const bytes = message.serializeBinary();
    assert.equal(decode(kEverything, kEverythingFile, bytes), canonicalText(kEverything, kEverythingFile, c.text));
    if (c.exactBytes) {
      assert.deepEqual(Buffer.from(bytes), Buffer.from(encode(kEverything, kEverythingFile, c.text)));
    }
  });

  test(`encoded by protoc, read in JavaScript: ${c.name}`, () => {
    const message = pb.Everything.deserializeBinary(encode(kEverything, kEverythingFile, c.text));
    assert.deepEqual(pick(message.toObject(), c.object), c.object);
    if (c.check) c.check(message);
    // Written again, the message is what protoc encoded.
    assert.equal(decode(kEverything, kEverythingFile, message.serializeBinary()),
      canonicalText(kEverything, kEverythingFile, c.text));
  });
}

test('unknown fields of every wire type, a group included, are skipped', () => {
  const bytes = encode('jsgen.test.Wider', 'kinds/wider.proto', `
      i32: 5 text: "kept" extra_varint: 18446744073709551615 extra_fixed64: 1
      extra_text: "skipped" extra_fixed32: 2 extra_message { i32: 3 text: "nested" }
      Legacy { a: 1 b: "group" }`);
  const message = pb.Everything.deserializeBinary(bytes);
  assert.equal(message.getI32(), 5);
  assert.equal(message.getText(), 'kept');
  assert.equal(decode(kEverything, kEverythingFile, message.serializeBinary()),
    canonicalText(kEverything, kEverythingFile, 'i32: 5 text: "kept"'));
});

test('fields with an unexpected wire type are skipped; lists read in either packing', () => {
  const bytes = encode('jsgen.test.Mismatched', 'kinds/wider.proto', `
      i32: "not a number" text: 7 flag: 9 inner: 12
      packed_ints: [1, 2] unpacked_ints: [3, 4] packed_sints: [-1, 7]`);
  const object = pb.Everything.deserializeBinary(bytes).toObject();
  assert.deepEqual(pick(object, {
    i32: 0, text: '', flag: false, inner: undefined,
    packedIntsList: [1, 2], unpackedIntsList: [3, 4], packedSintsList: [-1, 7],
  }), {
    i32: 0, text: '', flag: false, inner: undefined,
    packedIntsList: [1, 2], unpackedIntsList: [3, 4], packedSintsList: [-1, 7],
  });
});

test('a field that occurs again merges as protoc does: scalars replaced, lists and messages extended', () => {
  const first = encode(kEverything, kEverythingFile,
    'i32: 1 inner { label: "a" } packed_ints: 1 by_string { key: "k" value: "1" } choice_text: "t"');
  const second = encode(kEverything, kEverythingFile,
    'i32: 2 inner { children { label: "b" } } packed_ints: 2 by_string { key: "k" value: "2" } choice_number: 3');
  const joined = Buffer.concat([first, second]);
  const message = pb.Everything.deserializeBinary(new Uint8Array(joined));
  assert.equal(decode(kEverything, kEverythingFile, message.serializeBinary()),
    canonicalText(kEverything, kEverythingFile, `i32: 2 inner { label: "a" children { label: "b" } }
      packed_ints: [1, 2] by_string { key: "k" value: "2" } choice_number: 3`));
  assert.equal(message.getInner().getLabel(), 'a');
  assert.equal(message.getChoiceCase(), pb.Everything.ChoiceCase.CHOICE_NUMBER);
});

test('proto2: declared defaults, presence, and set defaults written', () => {
  const fresh = new legacy.Legacy();
  assert.deepEqual(fresh.toObject(), {
    count: -7, label: 'it\'s "quoted"\n', ratio: 1.5, on: true, color: legacy.Legacy.Color.BLUE,
    raw: Buffer.from([1, 2, 255]).toString('base64'), big: -9007199254740991, limit: Infinity,
    plain: undefined, id: undefined, numsList: [], packedNumsList: [],
    bigText: '18446744073709551615', firstColor: undefined, separator: 'line\u2028break',
  });
  assert.equal(fresh.getFirstColor(), legacy.Legacy.Color.RED);
  assert.equal(fresh.hasCount(), false);
  assert.equal(fresh.serializeBinary().length, 0);

  const message = new legacy.Legacy();
  message.setCount(-7);
  message.setPlain(0);
  message.setId('x');
  message.setNumsList([1, 2]);
  message.addPackedNums(3);
  const text = 'count: -7 plain: 0 id: "x" nums: [1, 2] packed_nums: [3]';
  assert.deepEqual(Buffer.from(message.serializeBinary()), Buffer.from(encode(kLegacy, kLegacyFile, text)));

  const read = legacy.Legacy.deserializeBinary(encode(kLegacy, kLegacyFile, 'label: "" on: false'));
  assert.deepEqual([read.hasLabel(), read.getLabel(), read.hasOn(), read.getOn()], [true, '', true, false]);
  assert.deepEqual([read.hasCount(), read.getCount()], [false, -7]);
  read.clearLabel();
  assert.deepEqual([read.hasLabel(), read.getLabel()], [false, 'it\'s "quoted"\n']);
});
