import { x } from "../plugins/social/local/x";

export function check() {
  return x;
}
