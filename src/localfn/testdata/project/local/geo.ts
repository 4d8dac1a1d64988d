// A function that waits on ctx and uses a helper of its folder.
import { twice } from "./util";

export const node = ["check"];

export async function check(input: { n?: number }, ctx: { sleep(ms: number): Promise<void> }) {
  await ctx.sleep(10);
  return twice(2) + 1;
}
