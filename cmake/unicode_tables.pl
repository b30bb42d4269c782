#!/usr/bin/perl
# Writes the character property tables behind src/common/unicode_internal.hpp
# from the Unicode Character Database files of Debian's unicode-data package:
#   perl unicode_tables.pl OUTPUT UnicodeData.txt PropList.txt CaseFolding.txt
#
# Every code point gets one record (general category, White_Space, and the
# simple upper, lower and folding mappings as differences from the code
# point); the table is two-staged: a block number per 2^SHIFT code points,
# then a record number per code point of each distinct block.
#
# Only perl-base is needed (it is essential on Debian), so the tables can be
# made on any build host, also for a cross build.
use strict;
use warnings;

die "usage: $0 OUTPUT UnicodeData.txt PropList.txt CaseFolding.txt\n" unless @ARGV == 4;
my ($output, $unicode_data, $prop_list, $case_folding) = @ARGV;

use constant LAST => 0x10FFFF;
use constant SHIFT => 7;

# The order of src/common/unicode_internal.hpp's Category.
my @categories = qw(Lu Ll Lt Lm Lo Mn Mc Me Nd Nl No Pc Pd Ps Pe Pi Pf Po Sm Sc Sk So Zs Zl Zp Cc Cf Cs Co Cn);
my %category_known = map { $_ => 1 } @categories;

# Code points listed one by one; the ranges UnicodeData.txt gives as their
# first and last code point (ideographs, Hangul, surrogates, private use)
# carry nothing but their category.
my (%category, %upper, %lower, %fold, %space, @ranges);

sub open_data {
  my ($path) = @_;
  open(my $in, '<', $path) or die "$0: cannot read $path: $!\n";
  return $in;
}

# The version a file names on its first line ("# PropList-15.0.0.txt").
sub version_of {
  my ($path, $name) = @_;
  my $in = open_data($path);
  my $first = <$in> // '';
  close($in);
  $first =~ /^# \Q$name\E-(\d+\.\d+\.\d+)\.txt/ or die "$0: $path does not name its version on its first line\n";
  return $1;
}

# UnicodeData.txt names no version of its own; the two files that do must agree.
my $version = version_of($prop_list, 'PropList');
my $folding_version = version_of($case_folding, 'CaseFolding');
die "$0: PropList.txt is $version but CaseFolding.txt is $folding_version\n" if $version ne $folding_version;

{
  my $in = open_data($unicode_data);
  my $range_start;
  while (my $line = <$in>) {
    chomp($line);
    next if $line eq '';
    my @field = split(/;/, $line, -1);
    die "$0: $unicode_data:$.: expected 15 fields\n" unless @field == 15;
    my $cp = hex($field[0]);
    my $gc = $field[2];
    die "$0: $unicode_data:$.: unknown general category $gc\n" unless $category_known{$gc};
    if ($field[1] =~ /, First>$/) {
      $range_start = $cp;
    } elsif ($field[1] =~ /, Last>$/) {
      die "$0: $unicode_data:$.: range end without its start\n" unless defined $range_start;
      push(@ranges, [$range_start, $cp, $gc]);
      undef $range_start;
    } else {
      $category{$cp} = $gc;
      $upper{$cp} = hex($field[12]) - $cp if $field[12] ne '';
      $lower{$cp} = hex($field[13]) - $cp if $field[13] ne '';
    }
  }
  close($in);
}

{
  my $in = open_data($prop_list);
  while (my $line = <$in>) {
    next unless $line =~ /^([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*White_Space\s*(?:#|$)/;
    $space{$_} = 1 for hex($1) .. hex($2 // $1);
  }
  close($in);
}

{
  # C (common) and S (simple) make the simple folding; F and T are the
  # full and the Turkic ones.
  my $in = open_data($case_folding);
  while (my $line = <$in>) {
    next unless $line =~ /^([0-9A-F]+); ([CS]); ([0-9A-F]+);/;
    $fold{hex($1)} = hex($3) - hex($1);
  }
  close($in);
}

# Every property of the tables belongs to an assigned code point.
for my $cp (keys %space, keys %fold) {
  die sprintf("$0: U+%04X has properties but is not listed in UnicodeData.txt\n", $cp) unless defined $category{$cp};
}

# Records, the unassigned one first: it also stands for values past U+10FFFF.
my @records = ('Cn,0,0,0,0');
my %record_of = ($records[0] => 0);

sub record_of {
  my ($key) = @_;
  my $n = $record_of{$key};
  return $n if defined $n;
  push(@records, $key);
  return $record_of{$key} = $#records;
}

sub range_of {
  my ($cp) = @_;
  for my $range (@ranges) {
    return $range if $cp >= $range->[0] && $cp <= $range->[1];
  }
  return undef;
}

sub record_at {
  my ($cp) = @_;
  if (defined(my $gc = $category{$cp})) {
    return record_of(join(',', $gc, $space{$cp} // 0, $upper{$cp} // 0, $lower{$cp} // 0, $fold{$cp} // 0));
  }
  my $range = range_of($cp);
  return $range ? record_of("$range->[2],0,0,0,0") : 0;
}

my $block_size = 1 << SHIFT;
# Blocks that hold a listed code point or a range's first or last one.
my %mixed_block = map { ($_ >> SHIFT) => 1 } keys %category, map { @$_[0, 1] } @ranges;
my (@block_of, @blocks, %block_number);
for (my $start = 0; $start <= LAST; $start += $block_size) {
  # The others lie wholly inside one range or outside all: one record.
  my $key = $mixed_block{$start >> SHIFT}
      ? join(',', map { record_at($_) } $start .. $start + $block_size - 1)
      : join(',', (record_at($start)) x $block_size);
  my $n = $block_number{$key};
  if (!defined $n) {
    $n = @blocks;
    push(@blocks, $key);
    $block_number{$key} = $n;
  }
  push(@block_of, $n);
}

sub index_type {
  my ($count) = @_;
  return 'std::uint8_t' if $count <= 0x100;
  return 'std::uint16_t' if $count <= 0x10000;
  die "$0: $count entries do not fit a 16-bit index\n";
}

# Numbers in lines of at most 100 characters.
sub number_lines {
  my $text = '';
  my $line = ' ';
  for my $n (@_) {
    if (length($line) + length($n) + 2 > 100) {
      $text .= "$line\n";
      $line = ' ';
    }
    $line .= " $n,";
  }
  return "$text$line\n";
}

my $block_type = index_type(scalar @blocks);
my $record_type = index_type(scalar @records);
my $stage1 = number_lines(@block_of);
my $stage2 = number_lines(map { split(/,/, $_) } @blocks);
my $record_lines = '';
for my $key (@records) {
  my ($gc, $ws, $up, $low, $fo) = split(/,/, $key);
  $record_lines .= sprintf("  {Category::%s, %s, %d, %d, %d},\n", $gc, $ws ? 'true' : 'false', $up, $low, $fo);
}
my $stage1_size = @block_of;
my $stage2_size = @blocks * $block_size;
my $record_count = @records;
my $shift = SHIFT;

my $text = <<"END";
// Generated by cmake/unicode_tables.pl from the Unicode Character Database
// $version (UnicodeData.txt, PropList.txt, CaseFolding.txt). Do not edit.
// @{[scalar @records]} records, @{[scalar @blocks]} distinct blocks of $block_size code points.

namespace vesk::common::ucd {

inline constexpr std::string_view kUnicodeVersion = "$version";
inline constexpr int kBlockShift = $shift;

inline constexpr std::array<$block_type, $stage1_size> kBlockOf = {
$stage1};

inline constexpr std::array<$record_type, $stage2_size> kRecordAt = {
$stage2};

inline constexpr std::array<Properties, $record_count> kRecords = {{
$record_lines}};

}  // namespace vesk::common::ucd
END

# Written beside and renamed, so that a failed run leaves no half a table.
my $partial = "$output.partial";
open(my $out, '>', $partial) or die "$0: cannot write $partial: $!\n";
print $out $text or die "$0: cannot write $partial: $!\n";
close($out) or die "$0: cannot write $partial: $!\n";
rename($partial, $output) or die "$0: cannot rename $partial to $output: $!\n";
