'use strict';
// Rules: a request is matched against a list of rules (first match wins); each rule hands
// out its answers in sequence. After the last answer the rule repeats it, or, with
// "repeat": false, stops matching so that a later rule can take over.

function asList(value) {
  if (value === undefined || value === null) return [];
  return Array.isArray(value) ? value : [value];
}

class Rule {
  constructor(def, index) {
    this.def = def;
    this.index = index;
    this.methods = asList(def.method).map((m) => String(m).toUpperCase());
    this.regex = def.pathRegex !== undefined ? new RegExp(def.pathRegex) : null;
    this.answers = def.answers !== undefined ? asList(def.answers) : asList(def.answer);
    if (this.answers.length === 0) this.answers = [{}];
    this.used = 0;
  }

  exhausted() {
    return this.def.repeat === false && this.used >= this.answers.length;
  }

  // request: { method, pathname, pathWithQuery, query (URLSearchParams), body (string) }
  matches(request) {
    const s = this.def;
    if (this.exhausted()) return false;
    if (this.methods.length > 0 && !this.methods.includes('*') && !this.methods.includes(request.method)) return false;
    if (s.path !== undefined && s.path !== request.pathname) return false;
    if (s.pathPrefix !== undefined && !request.pathname.startsWith(s.pathPrefix)) return false;
    if (this.regex !== null && !this.regex.test(request.pathWithQuery)) return false;
    if (s.url !== undefined && s.url !== request.pathWithQuery) return false;
    if (s.query !== undefined) {
      for (const [key, value] of Object.entries(s.query)) {
        if (request.query.get(key) !== (value === null ? null : String(value))) return false;
      }
    }
    for (const needle of asList(s.bodyContains)) {
      if (!request.body.includes(needle)) return false;
    }
    for (const needle of asList(s.bodyLacks)) {
      if (request.body.includes(needle)) return false;
    }
    return true;
  }

  next() {
    const answer = this.answers[Math.min(this.used, this.answers.length - 1)];
    this.used += 1;
    return answer;
  }
}

class RuleList {
  constructor(specs) {
    this.rules = asList(specs).map((def, i) => new Rule(def, i));
  }

  // Returns { rule, answer } or null.
  take(request) {
    for (const rule of this.rules) {
      if (rule.matches(request)) return { rule, answer: rule.next() };
    }
    return null;
  }
}

module.exports = { Rule, RuleList, asList };
